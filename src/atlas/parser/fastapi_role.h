// FastapiRole: what a definition does for a FastAPI application, derived from its decorator tags.
// A definition may play several roles; its list holds each at most once.
#pragma once

#include <cstdint>

namespace tovik::atlas::parser {

enum class FastapiRole : uint8_t {
  Route = 0,
  LifespanStartup = 1,
  LifespanShutdown = 2,
  Middleware = 3,
  // The short names the FastAPI analyses use for the lifespan roles.
  Startup = LifespanStartup,
  Shutdown = LifespanShutdown,
};

}  // namespace tovik::atlas::parser
