// What the benchmarks share: timing, failing with the program's name, the command line of roots
// and rounds, and a throw-away project made of the .py files of real trees (by default the
// interpreter's standard library and Debian's dist-packages).
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tovik::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct BenchArgs {
  std::vector<fs::path> roots;
  int rounds = 3;
  int copies = 1;
  bool keep = false;
};

/// `[root ...] [--rounds N] [--keep]`, and `[--copies N]` where `with_copies`; anything else is a
/// root. Without roots, the interpreter's trees that exist here.
inline BenchArgs parse_args(int argc, char** argv, bool with_copies) {
  BenchArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (with_copies && arg == "--copies" && i + 1 < argc) {
      args.copies = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      args.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      args.keep = true;
    } else {
      args.roots.emplace_back(arg);
    }
  }
  if (args.roots.empty()) {
    for (const char* candidate : {"/usr/lib/python3.11", "/usr/lib/python3/dist-packages"}) {
      if (fs::is_directory(candidate)) args.roots.emplace_back(candidate);
    }
  }
  return args;
}

/// A fresh folder below the system's temporary directory, named `prefix-XXXXXX`.
inline fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot create a temporary directory");
  return tmpl;
}

/// Removes `dir`, or with `keep` says where it stays.
inline void remove_unless_kept(const fs::path& dir, bool keep) {
  if (keep) {
    std::printf("kept %s\n", dir.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

/// Copies every .py file below each root into `destination/tree<n>/`, keeping the layout. The place
/// in the copy comes from the path as the walk names it, never through a link, so a linked file
/// (a sitecustomize.py pointing into /etc) is copied as a file inside the copy and nothing is
/// written outside `destination`. The copies are dated a minute back, as files of a project that
/// is not being edited: a scan does not count the second it began in as read, so files written
/// that second would make the first query after it scan again.
inline size_t copy_python_files(const std::vector<fs::path>& roots, const fs::path& destination) {
  size_t copied = 0;
  const auto dated = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (size_t n = 0; n < roots.size(); ++n) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(roots[n], ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".py") continue;
      const fs::path relative = it->path().lexically_relative(roots[n]);
      if (relative.empty() || *relative.begin() == "..") continue;
      const fs::path target = destination / ("tree" + std::to_string(n)) / relative;
      fs::create_directories(target.parent_path());
      if (fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) {
        fs::last_write_time(target, dated, ec);
        ++copied;
      }
    }
  }
  return copied;
}

}  // namespace tovik::bench
