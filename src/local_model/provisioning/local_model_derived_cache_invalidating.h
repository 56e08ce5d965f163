#pragma once

#include <stop_token>

namespace murmurel {

// Removes what an engine derived from the model files (the polish engine's compiled
// cache), so that the next worker start rebuilds it from the files it is given. Called
// only while no worker runs. Throws when it could not clear the cache; the caller goes
// on with the old one.
class LocalModelDerivedCacheInvalidating {
 public:
  virtual ~LocalModelDerivedCacheInvalidating() = default;
  virtual void invalidateForRepair(std::stop_token token) = 0;
};

}  // namespace murmurel
