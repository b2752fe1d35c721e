// The parse of one file: read, hash, consult the cache, then, holding the interpreter lock, run
// `ast.parse` and the walkers over the returned module. The lock is taken for that span only when
// this thread does not already hold it (the bindings give it up around the engine's work), and a
// lock the caller holds is never released here.
#include "atlas/parser/parser.h"

#include <Python.h>

#include <variant>

#include <fmt/format.h>

#include "atlas/parser/calls.h"
#include "atlas/parser/imports.h"
#include "atlas/parser/module_pass.h"
#include "atlas/parser/node_access.h"
#include "atlas/parser/source_text.h"
#include "atlas/pyhost/interpreter_lock.h"
#include "atlas/pyhost/py_ref.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::parser {
namespace {

constexpr std::string_view kLogTarget = "tovik_atlas::parser::python_ast";

using core::AtlasError;
using core::atlas_errors::InvalidSyntax;
using core::atlas_errors::ParseError;

// The readers and walkers do not know the file they read: their errors get its path here.
AtlasError in_file(AtlasError error, const std::filesystem::path& path) {
  if (auto* parse = std::get_if<ParseError>(&error.value); parse != nullptr && parse->path.empty()) {
    parse->path = path;
  }
  return error;
}

// The error for the exception set aside during the parse, which is pending again on return.
AtlasError interrupted(const std::filesystem::path& path) { return in_file(restore_interruption(), path); }

Result<std::vector<ParsedCall>> extract_calls(PyObject* module) {
  auto body = module_body(module);
  if (!body) return std::unexpected(std::move(body.error()));
  std::vector<ParsedCall> calls;
  if (!is_list(body->get())) return calls;
  const std::string module_scope;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body->get()); ++i) {
    if (auto r = walk_call_scopes(PyList_GET_ITEM(body->get(), i), module_scope, calls); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return calls;
}

// Steps that run holding the interpreter lock: import, parse, walk.
Result<ParseResult> parse_text(const std::filesystem::path& path, std::string_view text) {
  PyRef ast = import_ast();
  if (!ast) {
    if (python_code_interrupted()) return std::unexpected(interruption_set_aside_error());
    return std::unexpected(AtlasError(ParseError{path, fmt::format("Failed to import ast: {}", take_error_text())}));
  }

  // A byte order mark is not part of the program: `ast.parse` rejects it inside a str.
  const std::string_view program = strip_bom(text);
  PyRef module;
  if (PyRef parse = PyRef::steal(PyObject_GetAttr(ast.get(), attr_names().parse))) {
    PyRef source = PyRef::steal(
        PyUnicode_DecodeUTF8(program.data(), static_cast<Py_ssize_t>(program.size()), "strict"));
    if (source) module = call_one_arg(parse.get(), source.get());
  }
  if (!module) {
    // Only what parsing the text raised fails the file: an exception a signal handler raised
    // inside `ast.parse`, say, ends the whole operation instead.
    if (python_code_interrupted()) return std::unexpected(interruption_set_aside_error());
    std::string message = take_error_text();
    const uint64_t line = extract_syntax_error_line(message);
    return std::unexpected(AtlasError(InvalidSyntax{path, line, std::move(message)}));
  }

  ParseResult result;
  auto definitions = extract_definitions(module.get());
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  result.definitions = std::move(*definitions);
  auto imports = extract_imports(module.get());
  if (!imports) return std::unexpected(std::move(imports.error()));
  result.imports = std::move(*imports);
  auto calls = extract_calls(module.get());
  if (!calls) return std::unexpected(std::move(calls.error()));
  result.calls = std::move(*calls);
  return result;
}

}  // namespace

bool is_interruption(const core::AtlasError& error) {
  const auto* parse = error.get<ParseError>();
  return parse != nullptr && parse->message.starts_with(kInterruptedPrefix);
}

std::expected<PythonAstParser, core::AtlasError> PythonAstParser::create() {
  pyhost::GilGuard gil;
  PyRef ast = import_ast();
  if (!ast) {
    if (python_code_interrupted()) return std::unexpected(interrupted({}));
    return std::unexpected(
        AtlasError(ParseError{{}, fmt::format("Failed to import Python ast module: {}", take_error_text())}));
  }
  attr_names();
  return PythonAstParser();
}

std::expected<ParseResult, core::AtlasError> PythonAstParser::parse_file(const std::filesystem::path& path) {
  return parse_source(path, read_utf8_file(path));
}

std::expected<ParseResult, core::AtlasError> PythonAstParser::parse_source(
    const std::filesystem::path& path, const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(AtlasError(ParseError{path, fmt::format("Failed to read file: {}", text.error())}));
  std::string hash = sha256_hex(*text);
  std::string key = path_cache_key(path);

  if (auto hit = cache_.find(key); hit != cache_.end() && hit->second == hash) {
    TOVIK_EVENT(core::log::Level::Trace, kLogTarget, "Using cached parse result", {"path", core::path_text(path)});
    ParseResult cached;
    cached.content_hash = std::move(hash);
    cached.line_count = count_lines(*text);
    cached.cached = true;
    return cached;
  }

  Result<ParseResult> parsed;
  {
    pyhost::GilGuard gil;
    parsed = parse_text(path, *text);
    // An interruption may surface inside the walkers too, also in a read whose failure a walker
    // passes over: whatever was set aside must reach the caller.
    if (interruption_set_aside()) return std::unexpected(interrupted(path));
    if (!parsed) {
      PyErr_Clear();
      return std::unexpected(in_file(std::move(parsed.error()), path));
    }
  }

  cache_.insert_or_assign(std::move(key), hash);
  TOVIK_EVENT(core::log::Level::Debug, kLogTarget, "Parsed file", {"path", core::path_text(path)},
              {"definitions", parsed->definitions.size()}, {"imports", parsed->imports.size()},
              {"calls", parsed->calls.size()});
  parsed->content_hash = std::move(hash);
  parsed->line_count = count_lines(*text);
  return parsed;
}

}  // namespace tovik::atlas::parser
