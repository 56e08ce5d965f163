// The list of user settings (base/setting_keys.h) held to the code: each key is listed
// once with its one default, no other file spells a key or gives a listed setting a
// default of its own, and every setting a view of the settings or setup window touches
// is read by the application outside the views, so that no choice the user makes is
// stored for nobody.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/setting_keys.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

const fs::path kSettingSourceRoot = MURMUREL_SOURCE_ROOT;
constexpr const char* kSettingListFile = "src/base/setting_keys.h";

// A production source file of src/ or apps/, without its line comments.
struct SettingSourceFile {
  std::string relative;
  std::vector<std::string> lines;
};

bool isSettingTestCode(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  return relative.starts_with("src/testing/") || relative.find("/test_support/") != std::string::npos ||
         relative.find("/probe/") != std::string::npos || name.find("_test") != std::string::npos;
}

std::vector<SettingSourceFile> productionSources() {
  std::vector<SettingSourceFile> files;
  for (const char* top : {"src", "apps"}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kSettingSourceRoot / top)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      SettingSourceFile file{entry.path().lexically_relative(kSettingSourceRoot).generic_string(), {}};
      if (isSettingTestCode(file.relative)) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // Comments may name a key; code may not.
        const std::size_t comment = line.find("//");
        if (comment != std::string::npos && line.find('"') > comment) line.resize(comment);
        file.lines.push_back(line);
      }
      files.push_back(std::move(file));
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.relative < b.relative; });
  return files;
}

// The settings the list file declares: constant name to key.
std::map<std::string, std::string> declaredSettings() {
  std::ifstream in(kSettingSourceRoot / kSettingListFile);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  static const std::regex declaration(R"re(inline constexpr \w+Setting (k\w+)\{"([^"]*)")re");
  std::map<std::string, std::string> settings;
  for (std::sregex_iterator it(content.begin(), content.end(), declaration), end; it != end; ++it) {
    settings.emplace((*it)[1].str(), (*it)[2].str());
  }
  return settings;
}

TEST(SettingKeys, EachKeyIsListedOnceWithOneDefault) {
  const std::map<std::string, std::string> declared = declaredSettings();
  ASSERT_FALSE(declared.empty()) << "no setting found in " << kSettingListFile;
  std::set<std::string> declaredKeys;
  for (const auto& [name, key] : declared) {
    EXPECT_TRUE(declaredKeys.insert(key).second) << name << ": \"" << key << "\" is declared twice";
  }

  std::set<std::string> listed;
  for (const settings::SettingEntry& entry : settings::kAll) {
    const std::string key(entry.key);
    EXPECT_FALSE(key.empty());
    EXPECT_TRUE(listed.insert(key).second) << "\"" << key << "\" is listed twice, with two defaults";
    if (entry.kind == settings::SettingEntry::Kind::derived) {
      EXPECT_FALSE(entry.text.empty()) << key << " does not say what stands for an absent value";
    }
  }
  EXPECT_EQ(listed, declaredKeys) << "kAll and the declarations differ";
}

TEST(SettingKeys, NoOtherFileSpellsAKeyOrGivesItsOwnDefault) {
  // A key passed to a read together with a fallback: a second default beside the list's.
  static const std::regex ownDefault(R"re(\.(string|integer|boolean|real)\(\s*settings::k\w+\.key\s*,)re");
  for (const SettingSourceFile& file : productionSources()) {
    if (file.relative == kSettingListFile) continue;
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
      const std::string& line = file.lines[i];
      const std::string where = file.relative + ":" + std::to_string(i + 1) + ": " + line;
      for (const settings::SettingEntry& entry : settings::kAll) {
        EXPECT_EQ(line.find("\"" + std::string(entry.key) + "\""), std::string::npos)
            << where << "\n  spells the key of a listed setting";
      }
      EXPECT_FALSE(std::regex_search(line, ownDefault)) << where << "\n  gives a listed setting its own default";
    }
  }
}

TEST(SettingKeys, EachSettingAViewTouchesIsReadOutsideTheViews) {
  static const std::regex use(R"re(settings::(k\w+))re");
  std::map<std::string, std::string> inViews;  // setting to the first view file that touches it
  std::set<std::string> readElsewhere;
  for (const SettingSourceFile& file : productionSources()) {
    const bool view = file.relative.starts_with("src/ui/");
    for (const std::string& line : file.lines) {
      for (std::sregex_iterator it(line.begin(), line.end(), use), end; it != end; ++it) {
        const std::string name = (*it)[1].str();
        if (view) {
          inViews.emplace(name, file.relative);
        } else if (line.find(".set(") == std::string::npos) {
          readElsewhere.insert(name);
        }
      }
    }
  }
  EXPECT_FALSE(inViews.empty()) << "no view touches a setting: the scan is blind";
  const std::map<std::string, std::string> declared = declaredSettings();
  for (const auto& [name, view] : inViews) {
    EXPECT_TRUE(declared.contains(name)) << view << " uses settings::" << name << ", which is not declared";
    EXPECT_TRUE(readElsewhere.contains(name)) << view << " touches settings::" << name
                                              << ", which nothing outside the views reads";
  }
}

}  // namespace
}  // namespace murmurel
