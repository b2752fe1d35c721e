// A prefix hash under which every text, of any length, has the hash 0: tables keyed by prefix
// hashes are tested with it, where every lookup meets every held text and only comparing the
// texts themselves may decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovik::test_support {

class CollidingPrefixHash {
 public:
  CollidingPrefixHash& extend(std::string_view bytes) noexcept {
    length_ += bytes.size();
    return *this;
  }
  uint64_t value() const noexcept { return 0; }
  size_t length() const noexcept { return length_; }

 private:
  size_t length_ = 0;
};

}  // namespace tovik::test_support
