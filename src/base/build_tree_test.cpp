/*
 * Builds a fake checkout with a build folder and its cache in a temporary directory, then checks
 * which executable paths resolve to a build tree and how malformed, stale or oversized caches are
 * refused.
 */
#include "base/build_tree.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

TEST(BuildTreeTest, AProgramBelowABuildFolderKnowsItsCheckoutAndAnInstalledOneDoesNot) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "checkout";
  const fs::path build = source / "build" / "default";
  fs::create_directories(build / "apps" / "murmurel");
  testing::writeFile(build / "CMakeCache.txt",
                     "# This is the CMakeCache file.\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"
                     "CMAKE_HOME_DIRECTORY:INTERNAL=" + source.string() + "\n");
  // This path lies outside the checkout, so no cache sits anywhere above it.
  const fs::path installed = dir.path() / "prefix" / "bin" / "murmurel";
  fs::create_directories(installed.parent_path());

  struct Case {
    const char* name;
    fs::path executable;
    std::optional<BuildTree> tree;
  };
  // The last case sits in the checkout above `build`. No folder from there upward holds a cache,
  // so the walk finds nothing.
  const Case cases[] = {
      {"in the build tree", build / "apps" / "murmurel" / "murmurel", BuildTree{build, source}},
      {"at the build folder's top", build / "murmurel", BuildTree{build, source}},
      {"installed", installed, std::nullopt},
      {"in the checkout, outside its build folder", source / "murmurel", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(buildTreeOf(c.executable), c.tree) << c.name;

  // A cache that names no source folder, or one that is gone, makes no build tree.
  testing::writeFile(build / "CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Release\n");
  EXPECT_EQ(buildTreeOf(build / "apps" / "murmurel" / "murmurel"), std::nullopt);
  // This cache names a folder that was never created, so the directory check rejects it.
  testing::writeFile(build / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + (dir.path() / "gone").string() + "\n");
  EXPECT_EQ(buildTreeOf(build / "apps" / "murmurel" / "murmurel"), std::nullopt);
  // A huge cache is read no further than its bound.
  {
    std::ofstream huge(build / "CMakeCache.txt", std::ios::binary);
    // The filler takes up the whole bound, so the key begins after the last byte read and is never
    // seen.
    const std::string filler(kMaxCacheBytes, '#');
    huge << filler << "\nCMAKE_HOME_DIRECTORY:INTERNAL=" << source.string() << "\n";
  }
  EXPECT_EQ(buildTreeOf(build / "apps" / "murmurel" / "murmurel"), std::nullopt);
}

}  // namespace
}  // namespace murmurel
