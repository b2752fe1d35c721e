// The literal grep and the span search on a large tree. The .py files of the given trees (by
// default the interpreter's standard library and Debian's dist-packages, copied --copies times)
// form a throw-away project. grep_spans over all hits is timed against ripgrep (`rg -j1 -F -n`)
// given exactly the files grep_spans searches, and against ripgrep walking the tree itself; then
// the project is scanned and search_spans is timed per query on the unchanged index.
// Usage: spans_bench [root ...] [--copies N] [--rounds N] [--keep]
#include <Python.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "atlas/walk/walker.h"
#include "atlas/engine/vurav.h"
#include "bench_support.h"

namespace {

using tovik::atlas::Vurav;
using namespace tovik::bench;


// Holds the fastest time seen and a hit count; `seconds` starts at 1e300 so that the first round's
// time always wins the `std::min` below.
struct Timed {
  double seconds = 1e300;
  size_t hits = 0;
};

// Runs `run` `rounds` times and keeps the shortest elapsed time. `parse_args` makes `rounds` at
// least 1, so the 1e300 start never survives. The hit count is the one from the last round, which
// need not be the fastest.
template <class F>
Timed best_of(int rounds, F&& run) {
  Timed best;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const size_t hits = run();
    // Takes the minimum rather than a median, so one slow moment on the machine does not raise the
    // figure.
    best.seconds = std::min(best.seconds, seconds_since(start));
    best.hits = hits;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = parse_args(argc, argv, /*with_copies=*/true);
  const int rounds = args.rounds;
  const fs::path tmp = make_temp_dir("tovik-spans-bench");
  const fs::path project = tmp / "project";
  size_t copied = 0;
  // Each copy goes into its own `copy<c>` folder. With `--copies 2` and two roots, the project
  // holds copy0/tree0, copy0/tree1, copy1/tree0 and copy1/tree1, and `copied` sums the files of
  // all of them.
  for (int c = 0; c < args.copies; ++c) {
    copied += copy_python_files(args.roots, project / ("copy" + std::to_string(c)));
  }

  Py_InitializeEx(0);
  auto opened = Vurav::open(project);
  if (!opened) fail(opened.error().to_string());
  Vurav engine = std::move(*opened);

  // The files grep_spans searches: the walk, then the access check.
  auto walked = tovik::atlas::walk::find_project_python_files(engine.project_root(), engine.config().atlas);
  if (!walked) fail(walked.error().to_string());
  std::vector<std::string> searched;
  // Sums the sizes of only the searched files, for the MiB figure below.
  uintmax_t bytes = 0;
  for (const fs::path& path : *walked) {
    if (!engine.is_file_allowed(path)) continue;
    searched.push_back(path.string());
    std::error_code ec;
    bytes += fs::file_size(path, ec);
  }
  std::printf("project: %s\n", project.c_str());
  std::printf("files copied: %zu, files grep_spans searches: %zu (%.1f MiB)\n", copied, searched.size(),
              static_cast<double>(bytes) / (1024.0 * 1024.0));

  const Timed walk = best_of(rounds, [&] {
    auto files = tovik::atlas::walk::find_project_python_files(engine.project_root(), engine.config().atlas);
    if (!files) fail(files.error().to_string());
    size_t allowed = 0;
    // The count is returned only so that `best_of` has a value; what is measured is the walk plus
    // one access check per file.
    for (const fs::path& path : *files) allowed += engine.is_file_allowed(path) ? 1 : 0;
    return allowed;
  });
  std::printf("walk + access check alone: %.1f ms\n", walk.seconds * 1000);

  std::printf("\ngrep over every hit (limit unbounded), best of %d:\n", rounds);
  std::printf("%-22s %12s %12s %12s %8s %14s %8s\n", "query", "grep_spans", "rg same files", "ratio", "hits",
              "rg walking", "rg hits");
  // The queries run from a very common word to one with no hits, so the timing covers both
  // output-heavy runs and runs where only walking and reading remain.
  for (const char* query : {"import os", "self", "def __init__(self", "zq_absent_token_qz", "ValueError("}) {
    const Timed ours = best_of(rounds, [&] {
      auto hits = engine.grep_spans(query, UINT64_MAX, std::nullopt);
      if (!hits) fail(hits.error().to_string());
      return hits->size();
    });
    // `-j1` keeps rg on one thread like the loop it is compared with, `-F` makes the query a
    // literal, and `--` ends the options so that no listed path is read as one.
    std::vector<std::string> rg_files = {"rg", "-j1", "-F", "-n", "--no-config", "--no-ignore", "--hidden", "-e", query,
                                         "--"};
    rg_files.insert(rg_files.end(), searched.begin(), searched.end());
    const Timed rg = best_of(rounds, [&] { return run_counting_lines(rg_files); });
    const Timed rg_walk = best_of(rounds, [&] {
      return run_counting_lines({"rg", "-j1", "-F", "-n", "--no-config", "-t", "py", "-e", query, project.string()});
    });
    // The ratio is grep_spans over rg on the same files: 30 ms against 20 ms prints 1.50x.
    std::printf("%-22s %9.1f ms %9.1f ms %11.2fx %8zu %11.1f ms %8zu\n", query, ours.seconds * 1000,
                rg.seconds * 1000, ours.seconds / rg.seconds, ours.hits, rg_walk.seconds * 1000, rg_walk.hits);
    // Hits are checked only against rg given the same files; the walking rg may cover a different
    // set of files.
    if (ours.hits != rg.hits) std::printf("  (hit counts differ: rg %zu)\n", rg.hits);
  }

  const Timed typical = best_of(rounds, [&] {
    auto hits = engine.grep_spans("def ", 10, std::nullopt);
    if (!hits) fail(hits.error().to_string());
    return hits->size();
  });
  std::printf("grep_spans('def ', limit 10): %.1f ms (the walk runs to its end first)\n", typical.seconds * 1000);

  // The scan follows all grep timings, so those ran before this engine had scanned.
  auto start = Clock::now();
  auto stats = engine.scan();
  if (!stats) fail(stats.error().to_string());
  std::printf("\nscan: %.1f s, %llu artifacts\n", seconds_since(start),
              static_cast<unsigned long long>(stats->artifacts_found));

  std::printf("search_spans on the unchanged index (limit 10, staleness check included), %d runs each:\n",
              std::max(rounds, 5));
  std::vector<double> all_ms;
  for (const char* query : {"parse", "get_user", "ValueError", "json.loads", "os/path", "read config file"}) {
    std::vector<double> ms;
    size_t hits = 0;
    // At least five runs per query: with the default of 3 rounds, each query still runs 5 times.
    for (int r = 0; r < std::max(rounds, 5); ++r) {
      start = Clock::now();
      auto found = engine.search_spans(query, 10);
      if (!found) fail(found.error().to_string());
      ms.push_back(seconds_since(start) * 1000);
      hits = found->size();
    }
    // Pools every run of every query; with six queries and five runs each, the overall median is
    // taken over 30 values.
    all_ms.insert(all_ms.end(), ms.begin(), ms.end());
    std::printf("  %-18s median %8.1f ms  max %8.1f ms  (%zu spans)\n", query, median(ms),
                *std::ranges::max_element(ms), hits);
  }
  std::printf("search_spans per query: median %.1f ms over all queries\n", median(all_ms));

  Py_FinalizeEx();
  remove_unless_kept(tmp, args.keep);
  return 0;
}
