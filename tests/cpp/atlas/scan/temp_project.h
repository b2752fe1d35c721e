// A throw-away project directory for the scan tests: a folder named like a project (the name
// shows in what a scan records), removed with everything in it when the fixture goes away.
#pragma once

#include <string_view>

#include "support/temp_tree.h"

namespace tovik::atlas::testing {

class TempProject : public test_support::TempTree {
 public:
  explicit TempProject(std::string_view name = "project") : TempTree(name) {}
};

}  // namespace tovik::atlas::testing
