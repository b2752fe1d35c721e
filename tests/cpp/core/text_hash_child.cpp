// Prints this process's hashes of a fixed text, whole, for tables and for containers, on one
// line: the text hash tests run it as a child to see that every process draws its own key.
#include <cstdio>
#include <string>

#include "core/text_hash.h"

int main() {
  using namespace tovik::core;
  const std::string text = "requests.adapters";
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(text_hash(text)),
              static_cast<unsigned long long>(table_hash(text)), static_cast<unsigned long long>(TextHasher{}(text)));
  return 0;
}
