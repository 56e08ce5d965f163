#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmurel::testing {

// The programs an install lays down in the uninstall's tests.
inline const std::vector<std::string> kInstalledFiles = {"bin/murmurel", "bin/murmurel-worker",
                                                         "share/murmurel/help/permissions.html"};

// Installs `files` (relative paths) into `prefix` as `cmake --install` does: each file is
// laid down (below $DESTDIR when `destdir` is given), then the install record is written
// by the install's own record script. Fails the calling test when the script fails.
void installInto(const std::filesystem::path& prefix, const std::vector<std::string>& files = kInstalledFiles,
                 const std::optional<std::filesystem::path>& destdir = std::nullopt);

}  // namespace murmurel::testing
