// Import records. Only the statement kind and the body read can fail; every other unreadable part
// of an import statement is left out of its record.
#include "atlas/parser/imports.h"

namespace tovik::atlas::parser {
namespace {

int64_t int_or_zero(PyObject* node, PyObject* name) {
  auto value = get_int_attr(node, name);
  return value ? *value : 0;
}

// Each alias becomes its own record with the statement's line, level 0 and both flags false, so
// `import os, sys as s` gives two records on the same line, the second carrying "s".
void add_plain_import(PyObject* statement, std::vector<ParsedImport>& out) {
  const AttrNames& n = attr_names();
  const int64_t line = int_or_zero(statement, n.lineno);
  PyRef aliases = attr(statement, n.names);
  if (!is_list(aliases.get())) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(aliases.get()); ++i) {
    PyObject* alias = PyList_GET_ITEM(aliases.get(), i);
    auto name = optional_str_attr(alias, n.name);
    // An alias whose name is missing, not a str or empty is skipped, and the other aliases of the
    // statement are still recorded.
    if (!name || name->empty()) continue;
    out.push_back(ParsedImport{std::move(*name), {}, optional_str_attr(alias, n.asname), line, 0, false, false});
  }
}

// A from-import always yields exactly one record, even when every alias is skipped.
void add_from_import(PyObject* statement, std::vector<ParsedImport>& out) {
  const AttrNames& n = attr_names();
  ParsedImport record;
  record.line = int_or_zero(statement, n.lineno);
  // `from . import x` has module None, which is recorded as empty text.
  record.module = optional_str_attr(statement, n.module).value_or(std::string());
  record.level = int_or_zero(statement, n.level);
  // A level of 2, as in `from ..pkg import a`, marks the record relative.
  record.is_relative = record.level != 0;
  PyRef aliases = attr(statement, n.names);
  if (is_list(aliases.get())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(aliases.get()); ++i) {
      auto name = optional_str_attr(PyList_GET_ITEM(aliases.get(), i), n.name);
      if (!name || name->empty()) continue;
      // `from m import *` gives a record with no names and the wildcard flag set.
      if (*name == "*") {
        record.is_wildcard = true;
        continue;
      }
      record.names.push_back(std::move(*name));
    }
  }
  out.push_back(std::move(record));
}

}  // namespace

Result<std::vector<ParsedImport>> extract_imports(PyObject* module) {
  auto body = module_body(module);
  if (!body) return std::unexpected(std::move(body.error()));
  std::vector<ParsedImport> out;
  // A body that is not a list yields no imports rather than an error.
  if (!is_list(body->get())) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body->get()); ++i) {
    PyObject* statement = PyList_GET_ITEM(body->get(), i);
    auto kind = node_kind(statement);
    // A failed kind read discards every record gathered so far and fails the whole extraction.
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == NodeKind::Import) add_plain_import(statement, out);
    if (*kind == NodeKind::ImportFrom) add_from_import(statement, out);
  }
  return out;
}

}  // namespace tovik::atlas::parser
