// The popular-package check: is a name a likely misspelling of one of 26 well-known packages?
// Independent of any policy; it compares by a similarity ratio, not by the typo tree.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tovik::firewall {

inline constexpr std::array<std::string_view, 26> kPopularPackages{
    "requests", "numpy",  "pandas",   "django",         "flask",      "fastapi",  "tensorflow",
    "pytorch",  "scikit-learn", "matplotlib", "pillow", "boto3",     "selenium", "beautifulsoup4",
    "sqlalchemy", "celery", "redis",  "pymongo",        "psycopg2",   "cryptography", "pyyaml",
    "pydantic", "httpx",  "aiohttp",  "starlette",      "uvicorn",
};

/// Similarity at or above which (and below 1.0) a name counts as a misspelling.
inline constexpr double kTyposquatThreshold = 0.8;

struct TyposquatCheck {
  bool is_typosquat = false;
  /// The popular package it resembles; empty when not a typosquat.
  std::string intended_package;
  /// 1 - distance / longer length in bytes; 0.0 when not a typosquat.
  double similarity = 0.0;
};

/// Lower-cases `name` and compares it with the popular packages in list order; the first one
/// reaching the threshold wins, and an exact match or a leading "." means not a typosquat.
TyposquatCheck detect_typosquat(std::string_view name);

}  // namespace tovik::firewall
