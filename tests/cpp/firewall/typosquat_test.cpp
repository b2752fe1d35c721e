// The popular-package similarity check.
#include "firewall/typosquat.h"

#include <gtest/gtest.h>

namespace tovik::firewall {
namespace {

TEST(Typosquat, PopularPackageCheck) {
  struct Case {
    std::string_view name;
    std::string_view intended;  // empty: not a typosquat
    double similarity;
  };
  const Case cases[] = {
      {"numpi", "numpy", 0.8},
      {"nump", "numpy", 0.8},
      {"requsts", "requests", 0.875},
      {"Requestss", "requests", 1.0 - 1.0 / 9.0},
      {"Flask", "", 0.0},
      {"pandsa", "", 0.0},
      {"torch", "", 0.0},
      {"pytorch", "", 0.0},
      {".requests", "", 0.0},
      {"requests.adapters", "", 0.0},
      {"", "", 0.0},
      {"numpy", "", 0.0},
      // Lower-casing reaches beyond ASCII, and the length divides in bytes: 1 - 1/7, not 1 - 1/6.
      {"PANDA\u0160", "pandas", 1.0 - 1.0 / 7.0},
  };
  for (const Case& c : cases) {
    const TyposquatCheck r = detect_typosquat(c.name);
    EXPECT_EQ(r.is_typosquat, !c.intended.empty()) << c.name;
    EXPECT_EQ(r.intended_package, c.intended) << c.name;
    EXPECT_DOUBLE_EQ(r.similarity, c.similarity) << c.name;
  }
}

}  // namespace
}  // namespace tovik::firewall
