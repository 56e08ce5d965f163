#pragma once

#include <string_view>

namespace murmurel::build_info {

// One source for both executables, generated at configure time.
std::string_view versionText();        // "0.1.0"
std::string_view buildNumber();        // "1"
std::string_view buildConfiguration(); // "release" or "debug"

// The operating system's human-readable version, e.g. "Debian GNU/Linux 12 (bookworm);
// Linux 6.1.0-18-amd64".
std::string_view operatingSystemVersion();

}  // namespace murmurel::build_info
