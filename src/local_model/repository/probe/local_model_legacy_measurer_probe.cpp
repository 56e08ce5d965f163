// Measures the model files at their older locations below a home folder in a process of
// its own, so that a test can run the measurement as another user (root passes every
// permission check).
//
//   local_model_legacy_measurer_probe <home folder>
//
// Prints one line: per kind "missing" or "present", or the error the measurement threw.

#include <iostream>
#include <string>

#include "base/cancellation.h"
#include "local_model/repository/local_model_legacy_artifact_set_measurer.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

int main(int argc, char** argv) {
  using namespace murmurel;
  if (argc != 2) {
    std::cerr << "usage: local_model_legacy_measurer_probe <home>\n";
    return 2;
  }
  LocalModelPinnedCatalog catalog;
  for (const auto kind : {LocalModelArtifactKind::textPolish, LocalModelArtifactKind::speechRecognition,
                          LocalModelArtifactKind::voiceActivityDetection}) {
    catalog.artifacts.push_back(murmurel::testing::pinOf("model", kind));
  }
  catalog.fingerprint = std::string(64, 'f');
  const murmurel::testing::LiveOperation live;
  try {
    LocalModelLegacyArtifactSetMeasurer measurer{std::filesystem::path(argv[1])};
    const auto measurement = measurer.measure(
        {}, {LocalModelTrustSubject::selected(), catalog, live.fence->generation(), live.fence, live.handle, {}});
    std::string text;
    for (const auto& [kind, artifact] : measurement.artifacts) {
      text += (text.empty() ? "" : " ") + std::string(localModelArtifactKindKey(kind)) + "=" +
              (artifact.identity ? "present" : "missing");
    }
    std::cout << text << std::endl;
  } catch (const LocalModelOperationException& error) {
    std::cout << toString(error.error()) << std::endl;
  } catch (const std::exception& error) {
    std::cout << "error " << error.what() << std::endl;
  }
  return 0;
}
