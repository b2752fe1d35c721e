// Scan throughput against its floor, and the cost of a query on an unchanged index. The .py files
// of the given trees (by default the interpreter's standard library and Debian's dist-packages) are
// copied into a throw-away project; a fresh scan of it and a rescan of the unchanged tree are timed
// against a plain loop of read + ast.parse over exactly the files the scan parses, in the same
// process, interleaved round by round. Peak memory is reported from getrusage.
// Usage: scan_bench [root ...] [--rounds N] [--keep]
#include <Python.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atlas/pyhost/py_ref.h"
#include "atlas/walk/walker.h"
#include "atlas/engine/vurav.h"
#include "bench_support.h"

namespace {

using tovik::atlas::Vurav;
using tovik::pyhost::PyRef;
using namespace tovik::bench;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The files a scan of `engine`'s project parses: the walk, then the access check.
std::vector<fs::path> scanned_files(const Vurav& engine) {
  auto files = tovik::atlas::walk::find_project_python_files(engine.project_root(), engine.config().atlas);
  if (!files) fail(files.error().to_string());
  std::vector<fs::path> allowed;
  for (fs::path& file : *files) {
    if (engine.is_file_allowed(file)) allowed.push_back(std::move(file));
  }
  return allowed;
}

// The floor: read the bytes, make a str, call ast.parse, drop the tree.
double plain_loop(const std::vector<fs::path>& files, size_t& parsed) {
  parsed = 0;
  const auto start = Clock::now();
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  PyRef parse = PyRef::steal(PyObject_GetAttrString(ast.get(), "parse"));
  if (!parse) fail("cannot import ast.parse");
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PyRef source = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    PyRef tree = source ? PyRef::steal(PyObject_CallOneArg(parse.get(), source.get())) : PyRef();
    if (tree) {
      ++parsed;
    } else {
      PyErr_Clear();
    }
  }
  return seconds_since(start);
}

Vurav open_engine(const fs::path& project) {
  auto engine = Vurav::open(project);
  if (!engine) fail(engine.error().to_string());
  return std::move(*engine);
}

// A full scan into an empty index: the database is removed first and the engine opened afresh.
double fresh_scan(const fs::path& project, tovik::atlas::ScanStats& stats) {
  fs::remove_all(project / ".tovik");
  Vurav engine = open_engine(project);
  const auto start = Clock::now();
  auto result = engine.scan();
  const double elapsed = seconds_since(start);
  if (!result) fail(result.error().to_string());
  stats = std::move(*result);
  return elapsed;
}

// A scan of the already indexed, unchanged project by a newly opened engine.
double rescan(const fs::path& project) {
  Vurav engine = open_engine(project);
  const auto start = Clock::now();
  auto result = engine.scan();
  const double elapsed = seconds_since(start);
  if (!result) fail(result.error().to_string());
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = parse_args(argc, argv, /*with_copies=*/false);
  const int rounds = args.rounds;
  const fs::path tmp = make_temp_dir("tovik-scan-bench");
  const fs::path project = tmp / "project";
  const size_t copied = copy_python_files(args.roots, project);

  Py_InitializeEx(0);
  std::vector<fs::path> files;
  {
    Vurav engine = open_engine(project);
    files = scanned_files(engine);
  }
  std::printf("project: %s\n", project.c_str());
  std::printf("files copied: %zu, files a scan parses: %zu\n", copied, files.size());

  // Warm the page cache and the interpreter, then run the floor, a fresh scan and a rescan of the
  // unchanged tree in every round. Each time is the median over the rounds and each ratio the
  // median of the rounds' own ratios, so that a slow moment of a shared machine weighs on one
  // round only.
  size_t plain_parsed = 0;
  plain_loop(files, plain_parsed);
  const long rss_before_scan = peak_rss_kib();
  std::vector<double> floor_s, fresh_s, rescan_s, fresh_ratio, rescan_ratio;
  tovik::atlas::ScanStats stats;
  for (int round = 0; round < rounds; ++round) {
    floor_s.push_back(plain_loop(files, plain_parsed));
    fresh_s.push_back(fresh_scan(project, stats));
    rescan_s.push_back(rescan(project));
    fresh_ratio.push_back(fresh_s.back() / floor_s.back());
    rescan_ratio.push_back(rescan_s.back() / floor_s.back());
  }
  const long rss_after_scan = peak_rss_kib();

  std::printf("rounds: %d, interleaved; medians\n", rounds);
  std::printf("read + ast.parse (floor):     %.3f s (%zu parsed)\n", median(floor_s), plain_parsed);
  std::printf("fresh scan:                   %.3f s (%llu parsed, %llu failed, %llu artifacts)\n", median(fresh_s),
              static_cast<unsigned long long>(stats.files_parsed), static_cast<unsigned long long>(stats.files_failed),
              static_cast<unsigned long long>(stats.artifacts_found));
  std::printf("rescan of the unchanged tree: %.3f s\n", median(rescan_s));
  std::printf("figure fresh scan / read+ast.parse floor: %.2f (goal <= 1.25)\n", median(fresh_ratio));
  std::printf("figure rescan of an unchanged tree / read+ast.parse floor: %.2f (goal <= 1.2)\n", median(rescan_ratio));

  Vurav engine = open_engine(project);
  auto start = Clock::now();

  // Queries on the unchanged index, the staleness check included.
  std::vector<double> ensure_ms;
  std::vector<double> search_ms;
  size_t hits = 0;
  for (int i = 0; i < 25; ++i) {
    start = Clock::now();
    if (auto ok = engine.ensure_indexed(); !ok) fail(ok.error().to_string());
    ensure_ms.push_back(seconds_since(start) * 1000);
    start = Clock::now();
    auto found = engine.search("parse", 100);
    if (!found) fail(found.error().to_string());
    search_ms.push_back(seconds_since(start) * 1000);
    hits = found->size();
  }
  std::printf("ensure_indexed on an unchanged index: median %.2f ms, max %.2f ms\n", median(ensure_ms),
              *std::ranges::max_element(ensure_ms));
  std::printf("search('parse', 100) on an unchanged index: median %.2f ms, max %.2f ms (%zu hits)\n",
              median(search_ms), *std::ranges::max_element(search_ms), hits);
  std::printf("peak RSS: %ld KiB before the scans, %ld KiB after\n", rss_before_scan, rss_after_scan);

  Py_FinalizeEx();
  remove_unless_kept(tmp, args.keep);
  return 0;
}
