/*
 * Exercises ConfigManager against the real file system, in a fresh fixture folder with a fixed
 * clock that only moves when advanced. The tests cover the defaults and the first write, reloading
 * after a restart, how damaged files are handled, and the trimming and Unicode-equivalence rules
 * for words and shortcuts. They also cover how learned corrections gain confidence and are
 * promoted, replaced and evicted, rollback when saves are blocked, and behaviour under threads.
 * Most tests build a store with open() and then check both the getters and the JSON written to
 * config.json, so memory and file are held against each other.
 */
#include "session/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "session/store_test_support.h"

namespace murmurel {
namespace {

using nlohmann::json;
using testing::filesStartingWith;
using testing::readFile;
using testing::SaveBlocker;
using testing::writeFile;

// The same word in two Unicode normal forms, used to show that words, triggers and correction
// forms compare equal across forms while the spelling stored first is kept.
constexpr const char* kPrecomposedCafe = "caf\xc3\xa9";
constexpr const char* kCombiningCafe = "cafe\xcc\x81";

class ConfigManagerTest : public ::testing::Test, protected testing::StoreFixture {
 protected:
  std::filesystem::path file() const { return folder() / "config.json"; }

  // Each call builds a new store that loads whatever config.json holds now, so calling it again
  // after changes stands for a restart.
  std::unique_ptr<ConfigManager> open() {
    return std::make_unique<ConfigManager>(FileSystem::standard(), clock(), logger(), ConfigManager::Options{folder()});
  }

  json fileJson() const { return json::parse(readFile(file())); }

  // The fixture clock stays put unless advanced, so repeated calls return the same time and
  // corrections built moments apart compare equal.
  SystemTime now() { return WallClock::toTimePoint(clock().now()); }

  LearnedCorrection correction(std::string incorrect, std::string correct, CorrectionType type,
                               double confidence = 0.5) {
    // One sighting with equal first and last seen times; the store takes these figures only when
    // the correction is new to it.
    return LearnedCorrection{std::move(incorrect), std::move(correct), type, 1, now(), now(), confidence};
  }
};

TEST_F(ConfigManagerTest, StartsFromDefaultsAndWritesTheFileOnlyOnTheFirstChange) {
  auto store = open();
  EXPECT_TRUE(store->getCustomWords().empty());
  EXPECT_TRUE(store->getShortcuts().empty());
  EXPECT_TRUE(store->getLearnedCorrections().empty());
  EXPECT_TRUE(store->isCorrectionLearningEnabled());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(store->configURL(), file());

  ASSERT_TRUE(store->addCustomWord("Murmurel"));
  // The whole document is written, including the empty lists and the default switch, not just the
  // key that changed.
  EXPECT_EQ(fileJson(), (json{{"customWords", {"Murmurel"}},
                              {"shortcuts", json::array()},
                              {"learnedCorrections", json::array()},
                              {"correctionLearningEnabled", true}}));
  // What the user dictated stays theirs: private file in a private folder.
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(filesStartingWith(folder(), ".config.json").empty()) << "no temporary file left behind";
}

TEST_F(ConfigManagerTest, KeepsEverythingAcrossARestartWithDatesAsSecondsSince2001) {
  {
    // Leaving this scope destroys the store, so the reopened store below can know only what was
    // written to disk.
    auto store = open();
    ASSERT_TRUE(store->addCustomWord("Kubernetes"));
    ASSERT_TRUE(store->addShortcut("my address", "1 Main Street\nSpringfield"));
    store->addLearnedCorrection(correction("cooper netties", "Kubernetes", CorrectionType::properNoun));
    store->setCorrectionLearningEnabled(false);
  }
  // The correction was seen once, so the file holds the helper's figures unchanged: occurrences 1
  // and confidence 0.5.
  const json stored = fileJson()["learnedCorrections"][0];
  // Times are written as plain JSON numbers in the form absoluteTime produces, not as strings.
  EXPECT_EQ(stored["firstSeenAt"], absoluteTime(now()));
  EXPECT_TRUE(stored["firstSeenAt"].is_number());
  EXPECT_EQ(stored["firstSeenAt"].get<double>(), 770'472'000.0);  // 2025-06-01T12:00:00Z
  EXPECT_EQ(stored["type"], "properNoun");
  EXPECT_EQ(stored["occurrences"], 1);
  EXPECT_EQ(stored["confidence"], 0.5);

  auto reopened = open();
  EXPECT_EQ(reopened->getCustomWords(), std::vector<std::string>{"Kubernetes"});
  EXPECT_EQ(reopened->getShortcuts(), (std::vector<ShortcutEntry>{{"my address", "1 Main Street\nSpringfield"}}));
  // Comparing with a freshly built correction works only because the fixture clock has not moved
  // since the first store wrote it.
  EXPECT_EQ(reopened->getLearnedCorrections(),
            std::vector<LearnedCorrection>{correction("cooper netties", "Kubernetes", CorrectionType::properNoun)});
  EXPECT_FALSE(reopened->isCorrectionLearningEnabled());
}

// A well-formed file with one item in each list and the switch off, so every loaded value differs
// from the defaults; SECRETWORD marks text that must never reach the log.
std::string validConfigText() {
  return R"({"customWords":["SECRETWORD"],"shortcuts":[{"trigger":"sig","expansion":"Ada"}],)"
         R"("learnedCorrections":[{"incorrectForm":"teh","correctForm":"the","type":"style","occurrences":2,)"
         R"("firstSeenAt":770000000.25,"lastSeenAt":770000100,"confidence":0.7}],"correctionLearningEnabled":false})";
}

// Replaces only the first match and throws when `from` is absent, so a damaged case cannot quietly
// reuse the valid text and pass for the wrong reason.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + from);
  return text.replace(at, from.size(), to);
}

using testing::repeated;

TEST_F(ConfigManagerTest, ReadsAValidFileAndIgnoresUnknownKeys) {
  std::filesystem::create_directories(folder());
  // Inserts an unknown "later" key before "shortcuts"; the rest of the file must still load.
  writeFile(file(), replaced(validConfigText(), R"("shortcuts")", R"("later":{"x":[1,2]},"shortcuts")"));
  auto store = open();
  EXPECT_EQ(store->getCustomWords(), std::vector<std::string>{"SECRETWORD"});
  EXPECT_FALSE(store->isCorrectionLearningEnabled());
  const auto corrections = store->getLearnedCorrections();
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(corrections[0].occurrences, 2);
  // The fractional seconds in firstSeenAt survive the load.
  EXPECT_EQ(corrections[0].firstSeenAt, *systemTimeFromAbsoluteTime(770000000.25));
  // A readable file is never set aside.
  EXPECT_TRUE(filesStartingWith(folder(), "config.json.corrupt").empty());
}

// Whatever a damaged file holds, the store starts from the defaults, the file is kept
// under another name and never overwritten, and the log says why without quoting it.
TEST_F(ConfigManagerTest, AnUnreadableFileIsKeptAsideAndTheStoreStartsFromTheDefaults) {
  const std::string valid = validConfigText();
  // The cases include bytes that are not a JSON object at all, a missing key at either level,
  // values of the wrong JSON type, an unknown type name, non-integer occurrences and confidence as
  // text. They also include times out of range, invalid UTF-8, and inputs large or deep enough to
  // reach the loader's limits. SECRETWORD sits in most of them, so the log check below can prove
  // that no content is quoted.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "SECRETWORD is not JSON"},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"empty", ""},
      {"an array at the top", "[\"SECRETWORD\"]"},
      {"a key missing", replaced(valid, R"(,"correctionLearningEnabled":false)", "")},
      {"a nested key missing", replaced(valid, R"("occurrences":2,)", "")},
      {"a list that is not one", replaced(valid, R"(["SECRETWORD"])", R"("SECRETWORD")")},
      {"a word that is a number", replaced(valid, R"(["SECRETWORD"])", R"(["SECRETWORD",7])")},
      {"a null word", replaced(valid, R"(["SECRETWORD"])", R"(["SECRETWORD",null])")},
      {"a switch that is text", replaced(valid, R"(Enabled":false)", R"(Enabled":"false")")},
      {"an unknown correction type", replaced(valid, R"("style")", R"("grammar")")},
      {"fractional occurrences", replaced(valid, R"("occurrences":2)", R"("occurrences":2.5)")},
      {"confidence as text", replaced(valid, R"("confidence":0.7)", R"("confidence":"0.7")")},
      {"an infinite date", replaced(valid, "770000100", "1e999")},
      {"a date beyond any calendar", replaced(valid, "770000100", "1e300")},
      {"invalid UTF-8", replaced(valid, "SECRETWORD", "SECRET\xff\xfeWORD")},
      {"a huge array", "{\"customWords\":[" + repeated("\"SECRETWORD\",", 250'000) + "\"x\"]}"},
      {"deep nesting", repeated("[", 100'000)},
      {"too large", "{\"customWords\":[\"SECRETWORD\"]" + std::string(5u * 1024u * 1024u, ' ') + "}"},
  };
  // Each case gets its own fixture, so the folder, clock and log start empty and the kept name
  // cannot collide with one from an earlier case.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    testing::StoreFixture fixture;
    std::filesystem::create_directories(fixture.folder());
    const auto path = fixture.folder() / "config.json";
    writeFile(path, bytes);

    ConfigManager store(FileSystem::standard(), fixture.clock(), fixture.logger(),
                        ConfigManager::Options{fixture.folder()});
    EXPECT_TRUE(store.getCustomWords().empty());
    EXPECT_TRUE(store.getShortcuts().empty());
    EXPECT_TRUE(store.getLearnedCorrections().empty());
    EXPECT_TRUE(store.isCorrectionLearningEnabled());

    // The name is "config.json.corrupt-" followed by the fixture clock's time; that time is the
    // same in every fixture, so every case expects this one name.
    const std::string keptName = "config.json.corrupt-20250601T120000Z";
    // Nothing else starting with "config.json" exists: the damaged file was moved rather than
    // copied, and no new config has been written yet.
    EXPECT_EQ(filesStartingWith(fixture.folder(), "config.json"), std::vector<std::string>{keptName});
    EXPECT_EQ(readFile(fixture.folder() / keptName), bytes);

    const auto warnings = fixture.logEntries("Unreadable config file kept aside");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["lvl"], "warn");
    EXPECT_EQ(warnings[0]["cmp"], "config");
    EXPECT_EQ(warnings[0]["kept_as"], keptName);
    EXPECT_FALSE(warnings[0]["reason"].get<std::string>().empty());
    // No log entry may contain any part of SECRETWORD, so the reason describes the damage without
    // echoing the file.
    for (const auto& entry : fixture.logEntries()) EXPECT_EQ(entry.dump().find("SECRET"), std::string::npos);

    // The first change writes a fresh config.json and leaves the kept copy byte for byte as it
    // was.
    EXPECT_TRUE(store.addCustomWord("after"));
    EXPECT_EQ(json::parse(readFile(path))["customWords"], json{"after"});
    EXPECT_EQ(readFile(fixture.folder() / keptName), bytes);
  }
}

TEST_F(ConfigManagerTest, ASecondDamagedFileInTheSameSecondGetsItsOwnName) {
  std::filesystem::create_directories(folder());
  writeFile(file(), "first");
  // The store is dropped at once; loading alone is what moves the damaged file aside.
  open();
  writeFile(file(), "second");
  open();
  EXPECT_EQ(readFile(folder() / "config.json.corrupt-20250601T120000Z"), "first");
  // Both loads happen at the same fixture time, so the second kept name gets "-2" instead of
  // overwriting the first.
  EXPECT_EQ(readFile(folder() / "config.json.corrupt-20250601T120000Z-2"), "second");
}

TEST_F(ConfigManagerTest, CustomWordRules) {
  struct Step {
    enum { add, remove } operation;
    const char* word;
    bool result;
  };
  // Steps run in order on one store, and each depends on those before it; for example, removing
  // kCombiningCafe succeeds only because the precomposed spelling was added earlier and counts as
  // the same word.
  const Step steps[] = {
      {Step::add, "  Murmurel\t", true},       // trimmed
      {Step::add, "Murmurel", false},          // already there
      {Step::add, "murmurel", true},           // case-sensitive
      {Step::add, " \t\xc2\xa0 ", false},      // only spaces
      {Step::add, "two\nlines", true},         // line breaks are not trimmed
      {Step::add, "\nedge\n", true},
      {Step::add, kPrecomposedCafe, true},
      {Step::add, kCombiningCafe, false},      // the same word in another normal form
      {Step::remove, " Murmurel", false},      // removal does not trim
      {Step::remove, "Murmurel", true},
      {Step::remove, "Murmurel", false},
      {Step::remove, kCombiningCafe, true},    // removes the precomposed spelling
  };
  auto store = open();
  for (const Step& step : steps) {
    const bool result = step.operation == Step::add ? store->addCustomWord(step.word) : store->removeCustomWord(step.word);
    EXPECT_EQ(result, step.result) << (step.operation == Step::add ? "add " : "remove ")
                                   << ::testing::PrintToString(std::string(step.word));
  }
  // What remains is the case variant and the two words whose line breaks were kept, in the order
  // they were added; Murmurel and the cafe word were removed.
  const std::vector<std::string> expected{"murmurel", "two\nlines", "\nedge\n"};
  EXPECT_EQ(store->getCustomWords(), expected);
  // The file matches memory after the last successful change.
  EXPECT_EQ(fileJson()["customWords"], json(expected));
}

TEST_F(ConfigManagerTest, ShortcutRules) {
  auto store = open();
  // Both trigger and expansion are trimmed at the ends, and the expansion also loses its outer
  // line breaks, giving "sig" and "Best regards,\nAda"; inner line breaks stay.
  EXPECT_TRUE(store->addShortcut("\tsig ", "\n Best regards,\nAda \n"));
  EXPECT_FALSE(store->addShortcut("sig", "another expansion"));  // the trigger decides
  // An expansion made only of line breaks trims to nothing and is refused.
  EXPECT_FALSE(store->addShortcut("empty", "\n\r\n"));
  EXPECT_FALSE(store->addShortcut(" ", "text"));
  // A trigger keeps its line breaks, unlike an expansion, so "\nsig" is a different trigger from
  // "sig".
  EXPECT_TRUE(store->addShortcut("\nsig", "x"));  // a trigger keeps its line breaks
  EXPECT_TRUE(store->addShortcut(kPrecomposedCafe, "coffee"));
  // Refused because it equals the cafe trigger already stored in the other normal form.
  EXPECT_FALSE(store->addShortcut(kCombiningCafe, "tea"));
  EXPECT_EQ(store->getShortcuts(), (std::vector<ShortcutEntry>{
                                       {"sig", "Best regards,\nAda"}, {"\nsig", "x"}, {kPrecomposedCafe, "coffee"}}));
  // Removal matches the trigger as given, without trimming, but it does match across normal forms.
  EXPECT_FALSE(store->removeShortcut(" sig"));
  EXPECT_TRUE(store->removeShortcut("sig"));
  EXPECT_TRUE(store->removeShortcut(kCombiningCafe));
  // After the two removals only "\nsig" is left in the file.
  EXPECT_EQ(fileJson()["shortcuts"], (json{{{"trigger", "\nsig"}, {"expansion", "x"}}}));
}

TEST_F(ConfigManagerTest, RepeatedCorrectionsGainConfidenceAndPromoteNamesAndVocabularyOnce) {
  struct Case {
    CorrectionType type;
    std::vector<double> confidenceAfterEachSighting;
    std::size_t sightingThatPromotes;  // 0: never
  };
  // Each sighting adds 0.2 capped at 1.0: 0.5, 0.7, 0.9, then 1.1 clipped to 1.0. The third
  // sighting is the first at or above 0.8, so names and vocabulary promote "going to" there, while
  // style never promotes.
  const Case cases[] = {
      {CorrectionType::properNoun, {0.5, 0.7, 0.9, 1.0, 1.0}, 3},
      {CorrectionType::vocabulary, {0.5, 0.7, 0.9, 1.0}, 3},
      {CorrectionType::style, {0.5, 0.7, 0.9, 1.0, 1.0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.type)));
    testing::StoreFixture fixture;
    ConfigManager store(FileSystem::standard(), fixture.clock(), fixture.logger(),
                        ConfigManager::Options{fixture.folder()});
    const SystemTime firstSeen = WallClock::toTimePoint(fixture.clock().now());
    for (std::size_t sighting = 1; sighting <= c.confidenceAfterEachSighting.size(); ++sighting) {
      // The store keeps its own figures for a repeat: what the learner sends again is ignored.
      store.addLearnedCorrection(LearnedCorrection{"gonna", "going to", c.type, 1, firstSeen, firstSeen, 0.5});
      const std::vector<LearnedCorrection> stored = store.getLearnedCorrections();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].occurrences, static_cast<std::int64_t>(sighting));
      EXPECT_DOUBLE_EQ(stored[0].confidence, c.confidenceAfterEachSighting[sighting - 1]) << "sighting " << sighting;
      EXPECT_EQ(stored[0].firstSeenAt, firstSeen);
      // lastSeenAt follows the clock, which moves a minute each loop, while firstSeenAt keeps the
      // first sighting's time.
      EXPECT_EQ(stored[0].lastSeenAt, WallClock::toTimePoint(fixture.clock().now()));
      EXPECT_EQ(stored[0].type, c.type);
      // Once promoted, the word stays, and later sightings must not add it a second time.
      const bool promoted = c.sightingThatPromotes != 0 && sighting >= c.sightingThatPromotes;
      EXPECT_EQ(store.getCustomWords(), promoted ? std::vector<std::string>{"going to"} : std::vector<std::string>{})
          << "sighting " << sighting;
      fixture.clock().advance(std::chrono::minutes(1));
    }
    const auto promotions = fixture.logEntries("Promoted learned correction to custom words");
    // Names and vocabulary log exactly one promotion, even though sightings four and five are also
    // above the threshold.
    ASSERT_EQ(promotions.size(), c.sightingThatPromotes != 0 ? 1u : 0u);
    if (!promotions.empty()) {
      EXPECT_EQ(promotions[0]["lvl"], "info");
      EXPECT_EQ(promotions[0]["cmp"], "correction");
      EXPECT_EQ(promotions[0]["type"], std::string(toString(c.type)));
      // "going to" has 8 characters; the log gives the count, not the text.
      EXPECT_EQ(promotions[0]["correct_char_count"], 8);
    }
  }
}

TEST_F(ConfigManagerTest, APromotedWordAlreadyInTheListIsNotAddedOrLoggedAgain) {
  auto store = open();
  ASSERT_TRUE(store->addCustomWord("Zoë"));
  // Three sightings reach 0.9 and would promote "Zoë", but it is already a custom word, so the
  // list is unchanged and nothing is logged.
  for (int i = 0; i < 3; ++i) store->addLearnedCorrection(correction("zoe", "Zoë", CorrectionType::properNoun));
  EXPECT_EQ(store->getCustomWords(), std::vector<std::string>{"Zoë"});
  EXPECT_TRUE(logEntries("Promoted learned correction to custom words").empty());
}

TEST_F(ConfigManagerTest, CanonicallyEquivalentFormsAreOneCorrection) {
  auto store = open();
  store->addLearnedCorrection(correction("cafe", kPrecomposedCafe, CorrectionType::vocabulary));
  // The same incorrect form with a correct form that is equal up to normal form is merged as a
  // repeat, not stored as a second correction.
  store->addLearnedCorrection(correction("cafe", kCombiningCafe, CorrectionType::vocabulary));
  const auto stored = store->getLearnedCorrections();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].correctForm, kPrecomposedCafe) << "the stored spelling stays";
  EXPECT_EQ(stored[0].occurrences, 2);
  // An id is incorrectForm, a U+2192 arrow, then correctForm; this id uses the combining spelling
  // and still finds the precomposed entry.
  EXPECT_TRUE(store->removeLearnedCorrection(std::string("cafe\u2192") + kCombiningCafe));
  EXPECT_TRUE(store->getLearnedCorrections().empty());
}

TEST_F(ConfigManagerTest, ANewerCorrectFormReplacesOlderOnesOfTheSameWords) {
  auto store = open();
  store->addLearnedCorrection(correction("teh", "the", CorrectionType::vocabulary));
  store->addLearnedCorrection(correction("teh", "the", CorrectionType::vocabulary));  // 0.7
  store->addLearnedCorrection(correction("recieve", "receive", CorrectionType::vocabulary));
  // A new correct form for "teh" removes teh→the, even at 0.7, and stores teh→tea as a fresh entry
  // at the end, with its own type, 0.5 and one occurrence.
  store->addLearnedCorrection(correction("teh", "tea", CorrectionType::style));
  store->addLearnedCorrection(correction("Teh", "The", CorrectionType::style));  // other case: other words
  // In stored order recieve→receive now comes first, because the replacement is appended rather
  // than put in the old entry's place.
  const auto entries = store->getConfigEntries()["learnedCorrections"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["id"], "recieve\u2192receive");
  EXPECT_EQ(entries[1]["id"], "teh\u2192tea");
  EXPECT_EQ(entries[1]["confidence"], 0.5);
  EXPECT_EQ(entries[1]["occurrences"], 1);
  EXPECT_EQ(entries[1]["type"], "style");
  EXPECT_EQ(entries[2]["id"], "Teh\u2192The");
}

TEST_F(ConfigManagerTest, TheTwoHundredAndFirstCorrectionEvictsTheEarliestOfTheLowestConfidence) {
  // Confidences 0.9, then 199 at 0.5 except three at 0.3: evicted in stored order.
  json corrections = json::array();
  // Index 0 gets 0.9, indexes 50, 60 and 70 get 0.3, and the rest get 0.5; written straight to the
  // file, so the store starts full at 200.
  for (int i = 0; i < 200; ++i) {
    const double confidence = i == 0 ? 0.9 : (i == 50 || i == 60 || i == 70) ? 0.3 : 0.5;
    corrections.push_back(
        correction("w" + std::to_string(i), "W" + std::to_string(i), CorrectionType::vocabulary, confidence).toJson());
  }
  std::filesystem::create_directories(folder());
  writeFile(file(), json{{"customWords", json::array()},
                              {"shortcuts", json::array()},
                              {"learnedCorrections", corrections},
                              {"correctionLearningEnabled", true}}
                             .dump());
  auto store = open();
  ASSERT_EQ(store->getLearnedCorrections().size(), 200u);

  // Ids in stored order, read through the settings entries.
  const auto ids = [&] {
    std::vector<std::string> result;
    const json entries = store->getConfigEntries();
    for (const auto& entry : entries["learnedCorrections"]) result.push_back(entry["id"]);
    return result;
  };
  const auto contains = [&](const std::string& id) {
    const auto all = ids();
    return std::find(all.begin(), all.end(), id) != all.end();
  };

  // In a full store the newcomer evicts the lowest confidence, and among the three at 0.3 the
  // earliest stored, w50; the newcomer goes last.
  store->addLearnedCorrection(correction("new1", "New1", CorrectionType::vocabulary));
  EXPECT_EQ(ids().size(), 200u);
  EXPECT_FALSE(contains("w50\u2192W50"));
  EXPECT_TRUE(contains("w60\u2192W60"));
  EXPECT_EQ(ids().back(), "new1\u2192New1");

  // new2 and new3 then evict w60 and w70 in turn, the last two at 0.3.
  store->addLearnedCorrection(correction("new2", "New2", CorrectionType::vocabulary));
  store->addLearnedCorrection(correction("new3", "New3", CorrectionType::vocabulary));
  EXPECT_FALSE(contains("w60\u2192W60"));
  EXPECT_FALSE(contains("w70\u2192W70"));
  EXPECT_TRUE(contains("w1\u2192W1"));

  // The lowest is now 0.5, and w1 is the earliest entry at 0.5 since new1 to new3 come later, so
  // w1 goes while w0 at 0.9 stays.
  store->addLearnedCorrection(correction("new4", "New4", CorrectionType::vocabulary));
  EXPECT_FALSE(contains("w1\u2192W1")) << "then the earliest of the 0.5s";
  EXPECT_TRUE(contains("w0\u2192W0"));
  EXPECT_EQ(ids().size(), 200u);

  // A repeat at 200 evicts nothing.
  store->addLearnedCorrection(correction("new4", "New4", CorrectionType::vocabulary));
  // The repeat merged into new4 (occurrences 2, confidence 0.7) and evicted nothing, so w2, next
  // in line at 0.5, is still there.
  EXPECT_EQ(ids().size(), 200u);
  EXPECT_TRUE(contains("w2\u2192W2"));
}

TEST_F(ConfigManagerTest, ListsCorrectionsByConfidenceButEntriesInStoredOrder) {
  auto store = open();
  store->addLearnedCorrection(correction("a", "A", CorrectionType::vocabulary, 0.5));
  store->addLearnedCorrection(correction("b", "B", CorrectionType::style, 0.9));
  store->addLearnedCorrection(correction("c", "C", CorrectionType::properNoun, 0.5));
  std::vector<std::string> sorted;
  for (const auto& c : store->getLearnedCorrections()) sorted.push_back(c.correctForm);
  // B at 0.9 leads; A and C tie at 0.5 and keep the order they were added in.
  EXPECT_EQ(sorted, (std::vector<std::string>{"B", "A", "C"}));

  // The settings entries use stored order instead, so a comes before b.
  const json entries = store->getConfigEntries();
  EXPECT_EQ(entries["learnedCorrections"][0],
            (json{{"id", "a\u2192A"}, {"incorrectForm", "a"}, {"correctForm", "A"}, {"type", "vocabulary"},
                  {"confidence", 0.5}, {"occurrences", 1}}));
  EXPECT_EQ(entries["learnedCorrections"][1]["id"], "b\u2192B");
  EXPECT_EQ(entries["correctionLearningEnabled"], true);
  EXPECT_EQ(entries["customWords"], json::array());
  EXPECT_EQ(entries["shortcuts"], json::array());
}

TEST_F(ConfigManagerTest, RemovesAndClearsLearnedCorrections) {
  auto store = open();
  store->addLearnedCorrection(correction("a", "A", CorrectionType::vocabulary));
  store->addLearnedCorrection(correction("b", "B", CorrectionType::vocabulary));
  // An ASCII "->" is not the id separator, so nothing matches.
  EXPECT_FALSE(store->removeLearnedCorrection("a->A"));
  EXPECT_TRUE(store->removeLearnedCorrection("a\u2192A"));
  // The removal was saved: the file now lists one correction.
  EXPECT_EQ(fileJson()["learnedCorrections"].size(), 1u);
  EXPECT_TRUE(store->clearLearnedCorrections());
  EXPECT_TRUE(store->getLearnedCorrections().empty());
  EXPECT_EQ(fileJson()["learnedCorrections"], json::array());
}

// Each change whose save fails is undone in memory and logged with its own line.
TEST_F(ConfigManagerTest, AFailedSaveUndoesTheChange) {
  auto store = open();
  ASSERT_TRUE(store->addCustomWord("kept"));
  ASSERT_TRUE(store->addShortcut("sig", "Ada"));
  store->addLearnedCorrection(correction("x", "X", CorrectionType::properNoun));
  store->addLearnedCorrection(correction("x", "X", CorrectionType::properNoun));
  store->addLearnedCorrection(correction("y", "Y", CorrectionType::style));
  // The baseline is x→X seen twice (0.7) and y→Y seen once; every case must leave exactly this in
  // memory and in the file.
  const std::vector<LearnedCorrection> corrections = store->getLearnedCorrections();
  const std::string fileBefore = readFile(file());

  struct Case {
    const char* name;
    std::function<bool()> change;
    const char* component;
    const char* message;
  };
  // addLearnedCorrection and setCorrectionLearningEnabled return nothing, so their lambdas always
  // return false and the state and log checks below carry those cases. Word and shortcut failures
  // log under the service component; correction and switch failures log under config.
  const Case cases[] = {
      {"add word", [&] { return store->addCustomWord("new"); }, "service", "Failed to save config"},
      {"remove word", [&] { return store->removeCustomWord("kept"); }, "service", "Failed to save config"},
      {"add shortcut", [&] { return store->addShortcut("new", "x"); }, "service", "Failed to save config"},
      {"remove shortcut", [&] { return store->removeShortcut("sig"); }, "service", "Failed to save config"},
      {"new correction",
       [&] {
         // x→Z would replace x→X, so undoing it must bring back x→X with its 0.7 and two
         // occurrences.
         store->addLearnedCorrection(correction("x", "Z", CorrectionType::vocabulary));
         return false;
       },
       "config", "Failed to save learned correction, rolled back"},
      {"remove correction", [&] { return store->removeLearnedCorrection("y\u2192Y"); }, "config",
       "Failed to remove learned correction"},
      {"clear corrections", [&] { return store->clearLearnedCorrections(); }, "config",
       "Failed to clear learned corrections"},
      {"learning switch",
       [&] {
         // The switch is on, so turning it off is a real change that the failed save must undo.
         store->setCorrectionLearningEnabled(false);
         return false;
       },
       "config", "Failed to save correction learning setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Saves fail only while the blocker lives; the cases run one after another on the same
      // store, so each must leave it exactly as it found it.
      SaveBlocker blocker(file());
      EXPECT_FALSE(c.change());
    }
    EXPECT_EQ(store->getCustomWords(), std::vector<std::string>{"kept"});
    EXPECT_EQ(store->getShortcuts(), (std::vector<ShortcutEntry>{{"sig", "Ada"}}));
    EXPECT_EQ(store->getLearnedCorrections(), corrections);
    EXPECT_TRUE(store->isCorrectionLearningEnabled());
    EXPECT_EQ(readFile(file()), fileBefore);
    // Earlier cases may have logged the same message, so the latest entry is the one checked.
    const auto failures = logEntries(c.message);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back()["lvl"], "error");
    EXPECT_EQ(failures.back()["cmp"], c.component);
    EXPECT_TRUE(failures.back().contains("err"));
  }
}

TEST_F(ConfigManagerTest, APromotionWhoseSavesFailChangesNothing) {
  // The promoted word is saved by its own step and the corrections by theirs; both
  // are undone and both say so.
  auto store = open();
  store->addLearnedCorrection(correction("ada", "Ada", CorrectionType::properNoun));
  store->addLearnedCorrection(correction("ada", "Ada", CorrectionType::properNoun));
  const auto before = store->getLearnedCorrections();
  {
    SaveBlocker blocker(file());
    // The third sighting would raise confidence to 0.9, past the promotion threshold, so both the
    // word and the merged correction have a save to fail.
    store->addLearnedCorrection(correction("ada", "Ada", CorrectionType::properNoun));
  }
  EXPECT_EQ(store->getLearnedCorrections(), before);
  EXPECT_TRUE(store->getCustomWords().empty());
  EXPECT_EQ(logEntries("Failed to save config").size(), 1u);
  EXPECT_EQ(logEntries("Failed to save learned correction, rolled back").size(), 1u);
}

TEST_F(ConfigManagerTest, TextThatCannotBeStoredIsRefusedWithoutPoisoningLaterSaves) {
  auto store = open();
  // A word with invalid UTF-8 is refused and never enters memory.
  EXPECT_FALSE(store->addCustomWord("bad\xff"));
  store->addLearnedCorrection(correction("bad\xff", "good", CorrectionType::vocabulary));
  // A NaN confidence is dropped like the invalid text above, as the empty list below shows.
  store->addLearnedCorrection(LearnedCorrection{"nan", "NaN", CorrectionType::vocabulary, 1, now(), now(),
                                                std::numeric_limits<double>::quiet_NaN()});
  EXPECT_TRUE(store->getLearnedCorrections().empty());
  // If a refused value had stayed in memory, this whole-file save would carry it; the file holds
  // only "fine".
  EXPECT_TRUE(store->addCustomWord("fine"));
  EXPECT_EQ(fileJson()["customWords"], json{"fine"});
}

// A reader sees a change whole or not at all, also when it is rolled back.
TEST_F(ConfigManagerTest, ReadersNeverSeeAChangeThatIsUndone) {
  auto store = open();
  // The blocker lives for the whole test, so every change below fails and is undone.
  SaveBlocker blocker(file());
  std::atomic<bool> done{false};
  std::atomic<int> sightings{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Any non-empty read would mean the reader saw a change before its rollback.
      if (!store->getCustomWords().empty()) ++sightings;
      if (!store->getLearnedCorrections().empty()) ++sightings;
    }
  });
  for (int i = 0; i < 100; ++i) {
    store->addCustomWord("w" + std::to_string(i));
    // Each add of a→A fails and is undone, so the next one is again a new correction rather than a
    // repeat.
    store->addLearnedCorrection(correction("a", "A", CorrectionType::vocabulary));
  }
  done = true;
  reader.join();
  EXPECT_EQ(sightings.load(), 0);
}

TEST_F(ConfigManagerTest, ConcurrentLearnersLoseNoSighting) {
  auto store = open();
  std::vector<std::thread> learners;
  // Four threads each add the same correction ten times and ten words of their own.
  for (int t = 0; t < 4; ++t) {
    learners.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        store->addLearnedCorrection(correction("same", "Same", CorrectionType::style));
        store->addCustomWord("t" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& learner : learners) learner.join();
  ASSERT_EQ(store->getLearnedCorrections().size(), 1u);
  // 40 is 4 × 10 sightings merged into one entry, so no merge was lost to another thread's.
  EXPECT_EQ(store->getLearnedCorrections()[0].occurrences, 40);
  EXPECT_EQ(store->getCustomWords().size(), 40u);
  // A new store reloads the file, which must hold all 40 words from the last save.
  EXPECT_EQ(open()->getCustomWords().size(), 40u) << "the file holds the last state";
}

}  // namespace
}  // namespace murmurel
