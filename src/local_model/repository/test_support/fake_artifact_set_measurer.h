#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "local_model/repository/local_model_catalog_trust_inspector.h"

namespace murmurel::testing {

// Answers a measurement chosen by the test (or throws its error) and keeps every request.
// `duringMeasure` runs inside the call, where a real measurer would be hashing.
class FakeArtifactSetMeasurer final : public LocalModelArtifactSetMeasuring {
 public:
  LocalModelArtifactSetMeasurement measure(std::stop_token,
                                           const LocalModelArtifactSetMeasurementRequest& request) override {
    requests.push_back(request);
    if (duringMeasure) duringMeasure();
    if (error) std::rethrow_exception(error);
    return result;
  }

  LocalModelArtifactSetMeasurement result{LocalModelArtifactSetLocation::legacy(), {}, std::nullopt};
  std::exception_ptr error;
  std::function<void()> duringMeasure;
  std::vector<LocalModelArtifactSetMeasurementRequest> requests;
};

}  // namespace murmurel::testing
