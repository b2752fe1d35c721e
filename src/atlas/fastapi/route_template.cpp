// The template is read piece by piece: a run of literal text or one parameter. `reach[i]` says
// whether the pieces read so far can take exactly the first i bytes of the path; each piece turns
// it into the next such table in one sweep over the path (a literal compares at each reachable
// start), so many "path" parameters against a long path stay cheap.
#include "atlas/fastapi/route_template.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace tovik::atlas::fastapi {
namespace {

enum class Converter { Str, Int, Float, Uuid, Path };

struct Parameter {
  /// The bytes "{...}" spans in the template.
  size_t length = 0;
  Converter converter = Converter::Str;
};

Converter converter_named(std::string_view name) {
  if (name == "int") return Converter::Int;
  if (name == "float") return Converter::Float;
  if (name == "uuid") return Converter::Uuid;
  if (name == "path") return Converter::Path;
  return Converter::Str;
}

// The parameter opening at `route[at]` (a "{"), if the text there is one: a "}" before any other
// "{" or "/", something between the braces, and a converter colon neither first nor last.
std::optional<Parameter> parameter_at(std::string_view route, size_t at) {
  const size_t close = route.find_first_of("{}/", at + 1);
  if (close == std::string_view::npos || route[close] != '}') return std::nullopt;
  const std::string_view inner = route.substr(at + 1, close - at - 1);
  if (inner.empty()) return std::nullopt;
  const size_t colon = inner.find(':');
  Parameter parameter{close - at + 1, Converter::Str};
  if (colon == std::string_view::npos) return parameter;
  if (colon == 0 || colon + 1 == inner.size()) return std::nullopt;
  parameter.converter = converter_named(inner.substr(colon + 1));
  return parameter;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_not_slash(char c) { return c != '/'; }

using Reach = std::vector<char>;

void take_literal(const Reach& reach, std::string_view path, std::string_view literal, Reach& next) {
  if (literal.size() > path.size()) return;
  for (size_t start = 0; start + literal.size() <= path.size(); ++start) {
    if (reach[start] && path.compare(start, literal.size(), literal) == 0) next[start + literal.size()] = 1;
  }
}

// One or more bytes of a class: an end is reachable when a reachable start lies before it in the
// same run of that class.
template <typename InClass>
void take_run(const Reach& reach, std::string_view path, InClass in_class, Reach& next) {
  bool started = false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!in_class(path[i])) {
      started = false;
      continue;
    }
    if (reach[i]) started = true;
    if (started) next[i + 1] = 1;
  }
}

// Digits, then optionally "." and more digits: the fraction continues only from the end of a
// digit run this parameter reached.
void take_float(const Reach& reach, std::string_view path, Reach& next) {
  Reach whole(path.size() + 1, 0);
  take_run(reach, path, is_digit, whole);
  bool after_point = false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (is_digit(path[i])) {
      if (after_point) next[i + 1] = 1;
    } else {
      after_point = path[i] == '.' && whole[i];
    }
  }
  for (size_t i = 0; i < whole.size(); ++i) next[i] |= whole[i];
}

void take_uuid(const Reach& reach, std::string_view path, Reach& next) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (kShape.size() > path.size()) return;
  for (size_t start = 0; start + kShape.size() <= path.size(); ++start) {
    if (!reach[start]) continue;
    bool fits = true;
    for (size_t k = 0; k < kShape.size() && fits; ++k) {
      const char c = path[start + k];
      fits = kShape[k] == '-' ? c == '-' : is_lower_hex(c);
    }
    if (fits) next[start + kShape.size()] = 1;
  }
}

// Any bytes, none included: every end at or after a reachable start.
void take_any(const Reach& reach, Reach& next) {
  bool started = false;
  for (size_t i = 0; i < reach.size(); ++i) {
    started = started || reach[i];
    if (started) next[i] = 1;
  }
}

void take_parameter(const Reach& reach, std::string_view path, Converter converter, Reach& next) {
  switch (converter) {
    case Converter::Str: take_run(reach, path, is_not_slash, next); break;
    case Converter::Int: take_run(reach, path, is_digit, next); break;
    case Converter::Float: take_float(reach, path, next); break;
    case Converter::Uuid: take_uuid(reach, path, next); break;
    case Converter::Path: take_any(reach, next); break;
  }
}

}  // namespace

bool route_template_matches(std::string_view route_template, std::string_view path) {
  Reach reach(path.size() + 1, 0);
  Reach next(path.size() + 1, 0);
  reach[0] = 1;
  // Each step replaces `reach` by what one piece leaves reachable; false once nothing is.
  auto step = [&](auto&& take) {
    std::fill(next.begin(), next.end(), 0);
    take();
    reach.swap(next);
    return std::find(reach.begin(), reach.end(), 1) != reach.end();
  };
  size_t literal_start = 0;
  size_t at = 0;
  while (at < route_template.size()) {
    const std::optional<Parameter> parameter =
        route_template[at] == '{' ? parameter_at(route_template, at) : std::nullopt;
    if (!parameter) {
      ++at;
      continue;
    }
    const std::string_view literal = route_template.substr(literal_start, at - literal_start);
    if (!literal.empty() && !step([&] { take_literal(reach, path, literal, next); })) return false;
    if (!step([&] { take_parameter(reach, path, parameter->converter, next); })) return false;
    at += parameter->length;
    literal_start = at;
  }
  const std::string_view literal = route_template.substr(literal_start);
  if (!literal.empty() && !step([&] { take_literal(reach, path, literal, next); })) return false;
  return reach.back() != 0;
}

}  // namespace tovik::atlas::fastapi
