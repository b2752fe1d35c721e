// Decorator tags: what a function's or class's decorators say it is for (a FastAPI route on some
// router, middleware, a lifespan handler, a router mount, a property, a contract...), the route
// path a called decorator gives, the FastAPI roles the tags imply and the validator-method count.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/parser/fastapi_role.h"
#include "atlas/parser/node_access.h"

namespace tovik::atlas::parser {

struct DecoratorTags {
  /// e.g. {"http_get", "fastapi_route", "router_app"}; decorator order, duplicates kept.
  std::vector<std::string> tags;
  /// The first positional string of the last called decorator that has one, e.g. "/items".
  std::optional<std::string> route_path;
};

/// The lower-cased verb when `attribute` is get, put, post, head, patch, delete or options in any
/// case ("POST" gives "post").
std::optional<std::string> http_verb(std::string_view attribute);

/// Tags and route path of every decorator of a function or class node, in order.
Result<DecoratorTags> extract_decorators(PyObject* node);

/// Tags and route path of one decorator expression.
Result<DecoratorTags> decorator_tags(PyObject* decorator);

/// Route, middleware, lifespan startup, lifespan shutdown: each once, in this order, when a tag
/// asks for it.
std::vector<FastapiRole> fastapi_roles_from_tags(std::span<const std::string> tags);

/// Methods directly in a class body carrying a validator, field_validator or model_validator
/// decorator (bare, dotted or called).
Result<uint64_t> count_validator_methods(PyObject* class_node);

/// Whether one decorator expression names a pydantic validator.
Result<bool> is_validator_decorator(PyObject* decorator);

}  // namespace tovik::atlas::parser
