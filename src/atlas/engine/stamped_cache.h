// StampedCache: one value loaded from the index and kept between requests for as long as the index
// holds the same rows, so repeated questions do not reload whole tables. The value is kept with
// the index's change stamp at load time (`ChangeStamp`: another connection's commit, a schema
// change or any row this connection wrote, even one rolled back, moves it); a stamp that differs,
// or one that cannot be read, means a fresh load. A failed load keeps nothing and returns the
// load's error, exactly as calling the loader directly would.
//
// The value is shared and immutable: a caller may hold it past the next request, which loads a
// new one when the index changed and leaves the held one as it was.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "atlas/storage/repository.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

/// `Load` is called as `Load(repository)` and gives `std::expected<T, core::AtlasError>`: a static
/// loader such as `&CallGraph::load` or a repository method such as `&Repository::load_artifacts`.
template <class T, auto Load>
class StampedCache {
 public:
  /// The value of `repository` as it is now: the kept one while the change stamp is unchanged,
  /// otherwise a fresh load (kept when the stamp could be read).
  std::expected<std::shared_ptr<const T>, core::AtlasError> get(storage::Repository& repository) {
    std::optional<storage::ChangeStamp> now = repository.change_stamp();
    if (value_ && now && stamp_ == now) return value_;
    clear();
    auto loaded = std::invoke(Load, repository);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto value = std::make_shared<const T>(std::move(*loaded));
    // The load writes nothing, so the stamp read before it still describes what was read.
    if (now) {
      stamp_ = now;
      value_ = value;
    }
    return value;
  }

  /// Keeps a value loaded at `before` as the value at `after`. For the engine's own write of rows
  /// the value is not made of, when nothing else was written between the two stamps.
  void carry_over(const storage::ChangeStamp& before, const storage::ChangeStamp& after) {
    if (value_ && stamp_ == before) stamp_ = after;
  }

  /// Drops the kept value; the next `get` loads.
  void clear() {
    stamp_.reset();
    value_.reset();
  }

 private:
  std::optional<storage::ChangeStamp> stamp_;
  std::shared_ptr<const T> value_;
};

}  // namespace tovik::atlas
