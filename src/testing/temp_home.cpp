/*
 * Makes a fresh private folder under the system temporary directory for each object. TempHome also
 * saves HOME and the four XDG variables, points them into that folder, and on destruction restores
 * them and deletes the folder. TempDir only makes the folder and deletes it.
 */
#include "testing/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace murmurel::testing {
namespace {

std::filesystem::path makeTempFolder() {
  // mkdtemp replaces the six X's in place with a unique suffix and creates the folder with mode
  // 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "murmurel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

// These names are the same five that the constructor overwrites, so each one it changes is
// restored.
const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};

}  // namespace

TempHome::TempHome() : root_(makeTempFolder()) {
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // nullopt marks an unset variable, so the destructor unsets it rather than setting it to an
    // empty value.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / ".local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Failures are swallowed, since a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

TempDir::TempDir() : root_(makeTempFolder()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace murmurel::testing
