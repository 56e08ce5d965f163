#pragma once

#include <filesystem>

namespace murmurel {

// The help page on the permissions for the program at `executable`. `cmake --install`
// puts it at <prefix>/share/murmurel/help/permissions.html beside <prefix>/bin, and
// that page wins wherever it is, an install prefix inside a build folder included. A
// program run from a checkout's build folder has nothing installed beside it: it shows
// the checkout's own page (data/help/permissions.html), the one an install would copy.
// When neither is there, the installed page's path, which the user is told is missing.
std::filesystem::path permissionsHelpPage(const std::filesystem::path& executable);

}  // namespace murmurel
