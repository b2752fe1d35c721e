// Parser throughput against its floor. Over every .py file of a tree (the interpreter's standard
// library by default) it times the whole PythonAstParser::parse_file loop and a plain loop of
// read + ast.parse over the same files in the same process, and prints the ratio of the two.
// Usage: parser_bench [root ...] [--rounds N]
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atlas/parser/parser.h"
#include "atlas/pyhost/py_ref.h"

namespace {

using tovik::pyhost::PyRef;
using Clock = std::chrono::steady_clock;

std::vector<std::filesystem::path> python_files(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> files;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".py") files.push_back(it->path());
    }
  }
  std::ranges::sort(files);
  return files;
}

struct Round {
  double plain_seconds = 0;
  double parser_seconds = 0;
  size_t parsed = 0;
  size_t failed = 0;
  size_t definitions = 0;
  size_t calls = 0;
};

// The floor for one file: read the bytes, make a str, call ast.parse, drop the tree.
bool plain_parse(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  PyRef parse = PyRef::steal(PyObject_GetAttrString(ast.get(), "parse"));
  PyRef source = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  PyRef tree = source ? PyRef::steal(PyObject_CallOneArg(parse.get(), source.get())) : PyRef();
  if (!tree) PyErr_Clear();
  return static_cast<bool>(tree);
}

// One round: a fresh parser, as a scan makes one, and every file through both loops. The two are
// interleaved file by file so that load from elsewhere on the machine weighs on both alike.
Round run_round(const std::vector<std::filesystem::path>& files) {
  Round round;
  auto parser = tovik::atlas::parser::PythonAstParser::create();
  if (!parser) {
    std::fprintf(stderr, "parser: %s\n", parser.error().to_string().c_str());
    std::exit(1);
  }
  for (const auto& path : files) {
    const auto start = Clock::now();
    plain_parse(path);
    const auto middle = Clock::now();
    auto result = parser->parse_file(path);
    const auto end = Clock::now();
    round.plain_seconds += std::chrono::duration<double>(middle - start).count();
    round.parser_seconds += std::chrono::duration<double>(end - middle).count();
    if (result) {
      ++round.parsed;
      round.definitions += result->definitions.size();
      round.calls += result->calls.size();
    } else {
      ++round.failed;
    }
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> roots;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty()) roots.emplace_back("/usr/lib/python3.11");

  Py_InitializeEx(0);
  const auto files = python_files(roots);
  std::printf("files: %zu\n", files.size());

  // Warm up imports, caches and the page cache, then report the median round.
  run_round(files);
  std::vector<Round> rounds_seen;
  for (int i = 0; i < rounds; ++i) rounds_seen.push_back(run_round(files));
  std::ranges::sort(rounds_seen, {}, [](const Round& r) { return r.parser_seconds / r.plain_seconds; });
  const Round& median = rounds_seen[rounds_seen.size() / 2];
  std::printf("read + ast.parse:   %.3f s\n", median.plain_seconds);
  std::printf("parse_file:         %.3f s (%zu parsed, %zu failed, %zu definitions, %zu calls)\n",
              median.parser_seconds, median.parsed, median.failed, median.definitions, median.calls);
  std::printf("ratio parse_file / read + ast.parse (median of %d rounds): %.3f\n", rounds,
              median.parser_seconds / median.plain_seconds);
  Py_FinalizeEx();
  return 0;
}
