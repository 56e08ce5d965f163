/*
 * Gives out the version strings compiled in from generated macros, and a description of the
 * operating system built once from /etc/os-release and uname.
 */
#include "base/build_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "base/build_info_values.h"

namespace murmurel::build_info {

std::string_view versionText() { return MURMUREL_VERSION; }
std::string_view buildNumber() { return MURMUREL_BUILD_NUMBER; }
std::string_view buildConfiguration() { return MURMUREL_BUILD_CONFIGURATION; }

namespace {

std::string readPrettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // Matching outer quotes are stripped, so PRETTY_NAME="Debian" yields Debian.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  // "Linux" is used when the file is missing or has no PRETTY_NAME line.
  return "Linux";
}

std::string describeOperatingSystem() {
  std::string text = readPrettyName();
  struct utsname names {};
  if (::uname(&names) == 0) {
    text += "; ";
    text += names.sysname;
    text += " ";
    text += names.release;
  }
  return text;
}

}  // namespace

std::string_view operatingSystemVersion() {
  // The static local is built on first call, with initialization that is thread-safe, and lives
  // for the whole process, so the returned view stays valid.
  static const std::string text = describeOperatingSystem();
  return text;
}

}  // namespace murmurel::build_info
