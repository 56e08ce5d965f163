#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace murmurel::testing {

// A third-party data file from the folder that MURMUREL_TESTDATA_DIR names, or
// nullopt when the folder or the file is absent (tests then GTEST_SKIP()).
std::optional<std::filesystem::path> testdataFile(std::string_view name);

}  // namespace murmurel::testing
