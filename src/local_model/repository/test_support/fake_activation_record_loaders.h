#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

#include "local_model/vocabulary/local_model_lifecycle_requests.h"

namespace murmurel::testing {

// Gives the stored activation record of the current generation only, as a read-only
// proof store that keeps no history does.
class FakeActivationRecordLoader : public LocalModelActivationRecordLoading {
 public:
  std::optional<LocalModelActivationRecord> loadActivationRecord(std::stop_token) override {
    ++currentLoads;
    if (duringLoad) duringLoad();
    if (currentError) std::rethrow_exception(currentError);
    return current;
  }

  std::optional<LocalModelActivationRecord> current;
  std::exception_ptr currentError;
  std::function<void()> duringLoad;
  int currentLoads = 0;
};

// Also gives the last stored record whatever its generation, as the proof store does.
class FakeActivationRecordStore final : public FakeActivationRecordLoader,
                                        public LocalModelLatestActivationRecordLoading {
 public:
  std::optional<LocalModelActivationRecord> loadLatestActivationRecord(std::stop_token) override {
    ++latestLoads;
    if (latestError) std::rethrow_exception(latestError);
    return latest;
  }

  std::optional<LocalModelActivationRecord> latest;
  std::exception_ptr latestError;
  int latestLoads = 0;
};

}  // namespace murmurel::testing
