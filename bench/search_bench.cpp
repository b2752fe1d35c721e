// Query latency on an unchanged index: search(name, 10) with its staleness check, and
// search_spans(name, 10). Each tree set (by default the interpreter's standard library alone, then
// with Debian's dist-packages: a larger call graph) is copied into a throw-away project that is
// made a git repository when git is at hand, so the check runs its git step as on a real project.
// After one scan, the queries run interleaved round after round and each figure is the median.
// The parts of the check (that the index is still the one the path names and keeps its journal,
// git, the modification-time probe) and the artifact statement alone are timed the same way, to
// show where the time goes.
// Usage: search_bench [root ...] [--rounds N] [--keep]  (roots given: one project of all of them)
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "atlas/engine/vurav.h"
#include "atlas/scan/git.h"
#include "atlas/scan/staleness.h"
#include "bench_support.h"

namespace {

using tovik::atlas::Vurav;
using namespace tovik::bench;

const std::vector<std::string> kQueries = {"parse", "get_user", "ValueError", "json.loads", "read config file"};

// Makes `project` a git repository with every file committed; false when git is not usable.
bool commit_all(const fs::path& project) {
  const std::string quoted = "'" + project.string() + "'";
  const std::string git = "git -C " + quoted + " -c user.name=bench -c user.email=bench@localhost ";
  return std::system((git + "init -q && " + git + "add -A && " + git + "commit -q -m tree >/dev/null 2>&1").c_str()) ==
         0;
}

double time_ms(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return seconds_since(start) * 1000;
}

void bench_project(const std::string& label, const std::vector<fs::path>& roots, int rounds, bool keep) {
  const fs::path tmp = make_temp_dir("tovik-search-bench");
  const fs::path project = tmp / "project";
  const size_t copied = copy_python_files(roots, project);
  const bool git = commit_all(project);

  auto opened = Vurav::open(project);
  if (!opened) fail(opened.error().to_string());
  Vurav engine = std::move(*opened);
  auto stats = engine.scan();
  if (!stats) fail(stats.error().to_string());
  auto edges = engine.call_graph();
  if (!edges) fail(edges.error().to_string());
  const size_t edge_count = (*edges)->edges().size();
  edges->reset();
  std::printf("\n[%s] %zu files, %llu artifacts, %zu call edges, %s\n", label.c_str(), copied,
              static_cast<unsigned long long>(stats->artifacts_found), edge_count,
              git ? "a git repository" : "no git repository (git unavailable)");

  auto known = engine.repository().get_metadata("last_known_latest_mtime");
  const uint64_t threshold =
      known && *known ? tovik::atlas::parse_known_mtime(**known) : static_cast<uint64_t>(0);

  std::map<std::string, std::vector<double>> ms;
  for (int round = 0; round < rounds; ++round) {
    ms["ensure_indexed"].push_back(time_ms([&] {
      if (auto ok = engine.ensure_indexed(); !ok) fail(ok.error().to_string());
    }));
    ms["  index identity check"].push_back(time_ms([&] {
      if (auto ok = engine.follow_index(); !ok) fail(ok.error().to_string());
    }));
    ms["  git rev-parse HEAD"].push_back(time_ms([&] { (void)tovik::atlas::scan::git_head_commit(project); }));
    ms["  mtime probe"].push_back(time_ms([&] { (void)tovik::atlas::probe_latest_mtime(project, threshold); }));
    for (const std::string& query : kQueries) {
      ms["search statement alone"].push_back(time_ms([&] {
        if (auto found = engine.repository().search_artifacts(query, 10); !found) fail(found.error().to_string());
      }));
      ms["search(name, 10)"].push_back(time_ms([&] {
        if (auto found = engine.search(query, 10); !found) fail(found.error().to_string());
      }));
      ms["search_spans(name, 10)"].push_back(time_ms([&] {
        if (auto found = engine.search_spans(query, 10); !found) fail(found.error().to_string());
      }));
    }
  }
  for (const char* name : {"ensure_indexed", "  index identity check", "  git rev-parse HEAD", "  mtime probe", "search statement alone",
                           "search(name, 10)", "search_spans(name, 10)"}) {
    std::printf("%-26s median %8.2f ms\n", name, median(ms[name]));
  }
  std::printf("figure [%s] search(name, 10) with staleness check: %.2f ms (goal <= 5)\n", label.c_str(),
              median(ms["search(name, 10)"]));
  std::printf("figure [%s] search_spans(name, 10): %.2f ms (goal <= 20)\n", label.c_str(),
              median(ms["search_spans(name, 10)"]));
  remove_unless_kept(tmp, keep);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = parse_args(argc, argv, /*with_copies=*/false);
  const int rounds = std::max(args.rounds, 15);
  Py_InitializeEx(0);
  std::printf("queries: ");
  for (const std::string& q : kQueries) std::printf("'%s' ", q.c_str());
  std::printf("; %d interleaved rounds, medians over all queries\n", rounds);
  const BenchArgs defaults = parse_args(1, argv, /*with_copies=*/false);
  if (args.roots.empty()) fail("no trees to copy");
  if (args.roots != defaults.roots) {
    bench_project("given trees", args.roots, rounds, args.keep);
  } else {
    bench_project("stdlib", {args.roots.front()}, rounds, args.keep);
    if (args.roots.size() > 1) bench_project("stdlib + dist-packages", args.roots, rounds, args.keep);
  }
  Py_FinalizeEx();
  return 0;
}
