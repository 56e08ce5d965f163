/*
 * Checks, through one table of executables, which permissions page is picked: an installed page
 * beside bin, a checkout's page for programs in its build folder, and the installed path when
 * neither exists.
 */
#include "platform/linux/permissions_help_page.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

TEST(PermissionsHelpPageTest, TheInstalledPageWinsAndAProgramOfABuildFolderShowsItsCheckouts) {
  testing::TempDir dir;
  const fs::path checkout = dir.path() / "checkout";
  const fs::path build = checkout / "build" / "default";
  // The cache ties this build folder to the checkout, so programs under build/default get the
  // checkout's page.
  testing::writeFile(build / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + checkout.string() + "\n");
  const fs::path checkoutPage = checkout / "data/help/permissions.html";
  testing::writeFile(checkoutPage, "<h2 id=\"Privacy_Accessibility\">Accessibility</h2>\n");
  const fs::path prefix = dir.path() / "prefix";
  testing::writeFile(prefix / "share/murmurel/help/permissions.html", "installed\n");
  // Installed into a prefix inside the build folder, as a packager's staging does.
  const fs::path staged = build / "stage";
  // This page exists, so it wins over the checkout's even though the build folder lies above it.
  testing::writeFile(staged / "share/murmurel/help/permissions.html", "staged\n");
  // Nothing is written under broken, so its case expects the installed path with no file there.
  const fs::path broken = dir.path() / "broken";  // its page was removed

  struct Case {
    const char* name;
    fs::path executable;
    fs::path page;
  };
  const std::vector<Case> cases = {
      {"installed", prefix / "bin/murmurel", prefix / "share/murmurel/help/permissions.html"},
      {"run from the build folder", build / "apps/murmurel/murmurel", checkoutPage},
      {"the test build beside it", build / "apps/murmurel/murmurel_test_build", checkoutPage},
      {"installed inside the build folder", staged / "bin/murmurel", staged / "share/murmurel/help/permissions.html"},
      {"installed without its page", broken / "bin/murmurel", broken / "share/murmurel/help/permissions.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(permissionsHelpPage(c.executable), c.page) << c.name;

  // A checkout without the page names the installed place, which the user is told of.
  fs::remove(checkoutPage);
  // With the checkout's page gone too, the answer is two folders above the executable, build/apps,
  // plus share/murmurel/help/permissions.html.
  EXPECT_EQ(permissionsHelpPage(build / "apps/murmurel/murmurel"),
            build / "apps/share/murmurel/help/permissions.html");
}

}  // namespace
}  // namespace murmurel
