/*
 * Picks which permissions help page to show: the installed one, else the checkout's, else the
 * installed path anyway.
 */
#include "platform/linux/permissions_help_page.h"

#include <optional>
#include <system_error>

#include "base/build_tree.h"

namespace murmurel {

std::filesystem::path permissionsHelpPage(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  // Two folders up from the executable: <prefix>/bin/murmurel gives <prefix>.
  const fs::path installed = executable.parent_path().parent_path() / "share/murmurel/help/permissions.html";
  // With the error code, a failed check counts as a missing file and does not throw.
  std::error_code error;
  if (fs::is_regular_file(installed, error)) return installed;
  if (const std::optional<BuildTree> tree = buildTreeOf(executable)) {
    fs::path checkout = tree->sourceFolder / "data/help/permissions.html";
    if (fs::is_regular_file(checkout, error)) return checkout;
  }
  return installed;
}

}  // namespace murmurel
