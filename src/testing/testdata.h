#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace murmurel::testing {

// A third-party data file from the folder that MURMUREL_TESTDATA_DIR names, or
// nullopt when the folder or the file is absent (tests then GTEST_SKIP()). With
// MURMUREL_REQUIRE_TESTDATA set (CI), an absent file also fails the calling test.
std::optional<std::filesystem::path> testdataFile(std::string_view name);

}  // namespace murmurel::testing
