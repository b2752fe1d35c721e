// grep_spans with few hits against ripgrep: with few hits the time goes to the walk, the access
// check and opening and reading each file, which is what this measures. A copy of the given trees'
// .py files (by default the interpreter's standard library) is the project; each query is timed
// interleaved with `rg -j1 -F` walking the same project itself (only Python files) and with
// `rg -j1 -F` given exactly the files grep_spans searches, and the medians are compared.
// Usage: grep_bench [root ...] [--rounds N] [--keep]
#include <Python.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "atlas/engine/vurav.h"
#include "atlas/walk/walker.h"
#include "bench_support.h"

namespace {

using tovik::atlas::Vurav;
using namespace tovik::bench;


template <class F>
double time_once(F&& run) {
  const auto start = Clock::now();
  run();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args = parse_args(argc, argv, /*with_copies=*/false);
  // Without roots: the standard library alone (the default list starts with it).
  if (args.roots.size() == 2 && args.roots[1] == "/usr/lib/python3/dist-packages") args.roots.resize(1);
  const int rounds = std::max(args.rounds, 11);
  const fs::path tmp = make_temp_dir("tovik-grep-bench");
  const fs::path project = tmp / "project";
  const size_t copied = copy_python_files(args.roots, project);

  Py_InitializeEx(0);
  auto opened = Vurav::open(project);
  if (!opened) fail(opened.error().to_string());
  Vurav engine = std::move(*opened);

  auto walked = tovik::atlas::walk::find_project_python_files(engine.project_root(), engine.config().atlas);
  if (!walked) fail(walked.error().to_string());
  std::vector<std::string> searched;
  for (const fs::path& path : *walked) {
    if (engine.is_file_allowed(path)) searched.push_back(path.string());
  }
  std::printf("project: %s (%zu files copied, %zu searched)\n", project.c_str(), copied, searched.size());
  std::printf("medians of %d interleaved rounds\n", rounds);
  std::printf("%-24s %8s %12s %8s %14s %8s\n", "query", "hits", "grep_spans", "rg walk", "ratio", "rg files");

  for (const char* query : {"zq_absent_token_qz", "__init_subclass__", "NotImplementedError(\"", "import os"}) {
    std::vector<double> ours, rg_walk, rg_files;
    size_t hits = 0, rg_hits = 0;
    std::vector<std::string> rg_walk_argv = {"rg", "-j1", "-F", "-n", "--no-config", "-t", "py", "-e", query,
                                             project.string()};
    std::vector<std::string> rg_files_argv = {"rg", "-j1", "-F", "-n", "--no-config", "--no-ignore", "-e", query, "--"};
    rg_files_argv.insert(rg_files_argv.end(), searched.begin(), searched.end());
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(time_once([&] {
        auto found = engine.grep_spans(query, UINT64_MAX, std::nullopt);
        if (!found) fail(found.error().to_string());
        hits = found->size();
      }));
      rg_walk.push_back(time_once([&] { rg_hits = run_counting_lines(rg_walk_argv); }));
      rg_files.push_back(time_once([&] { run_counting_lines(rg_files_argv); }));
    }
    const double m_ours = median(ours), m_walk = median(rg_walk), m_files = median(rg_files);
    std::printf("%-24s %8zu %9.2f ms %5.2f ms %6.2fx (walk) %5.2f ms %.2fx (files)\n", query, hits, m_ours * 1000,
                m_walk * 1000, m_ours / m_walk, m_files * 1000, m_ours / m_files);
    if (hits != rg_hits) std::printf("  (hit counts differ: rg %zu)\n", rg_hits);
  }

  std::vector<double> walk_only, walk_checked;
  for (int r = 0; r < rounds; ++r) {
    walk_only.push_back(time_once([&] {
      auto files = tovik::atlas::walk::find_project_python_files(engine.project_root(), engine.config().atlas);
      if (!files) fail(files.error().to_string());
    }));
    walk_checked.push_back(time_once([&] {
      auto files = tovik::atlas::walk::find_project_python_files(engine.project_root(), engine.config().atlas);
      if (!files) fail(files.error().to_string());
      for (const fs::path& path : *files) (void)engine.is_file_allowed(path);
    }));
  }
  std::printf("walk alone %.2f ms, walk + access check by name %.2f ms\n", median(walk_only) * 1000,
              median(walk_checked) * 1000);

  Py_FinalizeEx();
  remove_unless_kept(tmp, args.keep);
  return 0;
}
