// ParseResult: what the parser returns for one Python file: content hash, definitions, top-level
// imports, calls inside functions and the line count. A cached result carries empty lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "atlas/parser/definition.h"
#include "atlas/parser/parsed_call.h"
#include "atlas/parser/parsed_import.h"

namespace tovik::atlas::parser {

struct ParseResult {
  /// SHA-256 of the file's raw bytes, 64 lowercase hex digits.
  std::string content_hash;
  std::vector<Definition> definitions;
  std::vector<ParsedImport> imports;
  std::vector<ParsedCall> calls;
  uint64_t line_count = 0;
  /// The file was unchanged since this parser last parsed it: the three lists are empty.
  bool cached = false;
};

}  // namespace tovik::atlas::parser
