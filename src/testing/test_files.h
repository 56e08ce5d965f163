#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace murmurel::testing {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Replaces the file's content with `bytes`, making its folder first where missing;
// throws when it cannot be written, so that a test's set-up never fails unseen.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace murmurel::testing
