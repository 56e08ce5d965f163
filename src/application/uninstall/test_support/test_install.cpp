/*
 * Fakes an install for the tests. Each file is written under the install root, and its absolute
 * path is added to a semicolon-separated manifest. cmake is then run in script mode with the
 * project's install-record script, the prefix and that manifest, in an environment copied from
 * this process in which DESTDIR is replaced. A non-zero exit fails the calling test and shows the
 * script's output.
 */
#include "application/uninstall/test_support/test_install.h"

#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/child_process.h"

extern char** environ;

namespace murmurel::testing {

void installInto(const std::filesystem::path& prefix, const std::vector<std::string>& files,
                 const std::optional<std::filesystem::path>& destdir) {
  // relative_path drops the leading slash, so the prefix lands inside destdir. For example, prefix
  // /opt/m with destdir /tmp/d gives /tmp/d/opt/m.
  const std::filesystem::path root = destdir ? *destdir / prefix.relative_path() : prefix;
  std::string manifest;
  for (const std::string& file : files) {
    std::filesystem::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "installed " << file;
    // Semicolons because that is how CMake separates list items.
    if (!manifest.empty()) manifest += ";";
    manifest += (root / file).string();
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited DESTDIR is dropped, so only the destdir argument decides whether one is set.
    if (!std::string_view(*entry).starts_with("DESTDIR=")) variables.emplace_back(*entry);
  }
  if (destdir) variables.push_back("DESTDIR=" + destdir->string());
  std::vector<char*> environment;
  // The pointers point into the strings of variables, which stay alive until the function returns.
  // The closing nullptr ends the list, as an environment array requires.
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  ChildProcess cmake({MURMUREL_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix.string(),
                      "-DCMAKE_INSTALL_MANIFEST_FILES=" + manifest,
                      "-DMURMUREL_INSTALL_RECORD=share/murmurel/install-record.json", "-P",
                      MURMUREL_INSTALL_RECORD_SCRIPT},
                     environment.data());
  // The output is read to its end before waiting, so it can be printed when the status check
  // fails.
  const std::string output = cmake.readUntil();
  const int status = cmake.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace murmurel::testing
