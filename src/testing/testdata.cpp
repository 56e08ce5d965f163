#include "testing/testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace murmurel::testing {
namespace {

// CI has the data; there a missing file must fail the test that asked for it instead
// of letting it pass as skipped.
bool testdataRequired() {
  const char* required = std::getenv("MURMUREL_REQUIRE_TESTDATA");
  return required != nullptr && *required != '\0' && std::string_view(required) != "0";
}

}  // namespace

std::optional<std::filesystem::path> testdataFile(std::string_view name) {
  const char* folder = std::getenv("MURMUREL_TESTDATA_DIR");
  std::optional<std::filesystem::path> file;
  if (folder != nullptr && *folder != '\0') {
    std::error_code error;
    if (std::filesystem::path candidate = std::filesystem::path(folder) / name;
        std::filesystem::is_regular_file(candidate, error)) {
      file = std::move(candidate);
    }
  }
  if (!file && testdataRequired()) {
    // A fatal failure: called from a fixture's SetUp, it keeps the body from running
    // without the data (a skip there after a failure that is not fatal would not).
    [&] {
      FAIL() << "test data " << name << " not found in MURMUREL_TESTDATA_DIR="
             << (folder != nullptr ? folder : "(unset)") << ", and MURMUREL_REQUIRE_TESTDATA is set";
    }();
  }
  return file;
}

}  // namespace murmurel::testing
