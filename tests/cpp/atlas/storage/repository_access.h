// The repository's own connection for tests that build fixtures in an index or break one on
// purpose; production code reaches the database only through the repository's statements.
#pragma once

#include "atlas/storage/repository.h"

namespace tovik::atlas::storage::testing {

struct RepositoryAccess {
  static Connection& connection(Repository& repository) { return repository.connection_; }
};

inline Connection& connection(Repository& repository) { return RepositoryAccess::connection(repository); }

}  // namespace tovik::atlas::storage::testing
