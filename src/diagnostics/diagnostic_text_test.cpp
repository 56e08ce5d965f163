/*
 * Checks the shared text helpers against the contracts in diagnostic_text.h. It covers line
 * splitting at every newline form, case-insensitive matching with full folding and bad bytes, and
 * cuts that never split a user-perceived character. It also covers JSON parsing bounded by size
 * and nesting, and file reads that refuse anything but a small regular file. Parameterized cases
 * for the tail cut carry a name that becomes the test's suffix. The file-reading fixture writes
 * into a temporary folder of its own for each test.
 */
#include "diagnostics/diagnostic_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_home.h"

namespace murmurel::diagnostic_text {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticTextTest, SplitsAtEveryNewlineCharacter) {
  // The CR LF pair splits twice, which leaves the empty string between "b" and "c"; the trailing
  // LF after "h" gives the final empty line.
  const std::vector<std::string_view> expected{"a", "b", "", "c", "d", "e", "f", "g", "h", ""};
  EXPECT_EQ(splitLines("a\nb\r\nc\vd\fe\xC2\x85" "f\xE2\x80\xA8g\xE2\x80\xA9h\n"), expected);
  // The empty text is one empty line, not zero lines, so a caller always gets at least one
  // element.
  EXPECT_EQ(splitLines(""), std::vector<std::string_view>{""});
  // A lone lead byte of a newline sequence is text, not a break.
  EXPECT_EQ(splitLines("x\xE2\x80y"), std::vector<std::string_view>{"x\xE2\x80y"});
}

TEST(DiagnosticTextTest, ContainmentIgnoresCaseBeyondAscii) {
  EXPECT_TRUE(containsIgnoringCase("\"PROCNAME\" : \"x\"", "procName"));
  EXPECT_TRUE(containsIgnoringCase("Stra\xC3\x9F" "e", "STRASSE"));  // full folding: ß is ss
  // The space breaks the match: folding changes case only and never drops characters.
  EXPECT_FALSE(containsIgnoringCase("murmu rel", "Murmurel"));
  // An empty needle never matches, unlike std::string_view::find, which finds it at position 0.
  EXPECT_FALSE(containsIgnoringCase("anything", ""));
  // Bad bytes never stop the search.
  EXPECT_TRUE(containsIgnoringCase("\xFF\xFEmurmurel", "Murmurel"));
  EXPECT_TRUE(equalsIgnoringCase("COM.Murmurel.APP", "com.murmurel.app"));
  // Equality needs the whole text to match, so a longer name that begins with the other is not
  // equal.
  EXPECT_FALSE(equalsIgnoringCase("com.murmurel.app.helper", "com.murmurel.app"));
}

TEST(DiagnosticTextTest, BlankMeansOnlySpacesAndTabs) {
  EXPECT_TRUE(isBlankOfSpacesAndTabs(" \t "));
  // CR is neither space nor tab, so a line holding a stray CR is not blank.
  EXPECT_FALSE(isBlankOfSpacesAndTabs(" \r "));
}

// One case of the tail cut; name becomes the test's suffix through the lambda at the end of the
// instantiation.
struct CharacterCut {
  const char* name;
  std::string text;
  std::size_t budget;
  std::string expected;
};

class SuffixWithinBytesTest : public ::testing::TestWithParam<CharacterCut> {};

TEST_P(SuffixWithinBytesTest, KeepsWholeCharactersFromTheEnd) {
  // The combining-mark text is four bytes in all: a budget of 3 keeps only the last three-byte
  // character, and a budget of 2 gives nothing rather than part of it.
  EXPECT_EQ(suffixWithinUTF8Bytes(GetParam().text, GetParam().budget), GetParam().expected);
}

// "e" with a combining acute accent is one character of three bytes; a flag is one
// character of eight bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuffixWithinBytesTest,
    ::testing::Values(CharacterCut{"fits", "abc", 3, "abc"}, CharacterCut{"ascii", "abcdef", 2, "ef"},
                      CharacterCut{"combiningMarkNotSplit", "xe\xCC\x81", 2, ""},
                      CharacterCut{"combiningMarkWhole", "xe\xCC\x81", 3, "e\xCC\x81"},
                      CharacterCut{"flagNotSplit", "a\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 7, ""},
                      CharacterCut{"flagWhole", "a\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 8,
                                   "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
                      CharacterCut{"zeroBudget", "abc", 0, ""}, CharacterCut{"empty", "", 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnosticTextTest, PrefixCountsUserPerceivedCharacters) {
  // A count of 1 returns all three bytes of the first character, accent included.
  EXPECT_EQ(prefixOfCharacters("e\xCC\x81" "ab", 1), "e\xCC\x81");
  EXPECT_EQ(prefixOfCharacters("abc", 2), "ab");
  // A count past the end returns the whole text.
  EXPECT_EQ(prefixOfCharacters("abc", 7), "abc");
}

TEST(DiagnosticTextTest, ReplacesEveryOccurrence) {
  // Each occurrence is replaced, including one that is the start of a longer path.
  EXPECT_EQ(replaceAll("/home/al /home/al/x", "/home/al", "~"), "~ ~/x");
  EXPECT_EQ(replaceAll("abc", "", "~"), "abc");
}

TEST(DiagnosticTextTest, JsonBeyondItsBoundsIsRefused) {
  // The brackets inside the string do not add depth; the object, the array and the inner object
  // nest three deep, within the limit of 3.
  EXPECT_TRUE(parseJsonWithin(R"({"a":[1,{"b":"[[[["}]})", 100, 3));
  // The empty array adds a fourth level (object, array, object, array), one past the limit.
  EXPECT_FALSE(parseJsonWithin(R"({"a":[1,{"b":[]}]})", 100, 3));
  // Far within the byte limit but 10,000 levels deep, so the depth limit alone refuses it.
  EXPECT_FALSE(parseJsonWithin(std::string(10'000, '[') + std::string(10'000, ']'), 1'000'000, 64));
  // Seven bytes against a limit of six.
  EXPECT_FALSE(parseJsonWithin(R"({"a":1})", 6, 3));
  EXPECT_FALSE(parseJsonWithin("{\"a\":", 100, 3));
  // Text after a complete value makes the whole document invalid.
  EXPECT_FALSE(parseJsonWithin("{} trailing", 100, 3));
}

class ReadRegularFileTest : public ::testing::Test {
 protected:
  // Writes in binary so the bytes land unchanged, and returns the path for the call under test.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(ReadRegularFileTest, ReadsAFileWithinTheBound) {
  // Five bytes at a limit of five fit: the bound is inclusive.
  EXPECT_EQ(readRegularFileWithin(write("a", "hello"), 5), "hello");
  // An empty file reads as an empty string, not as nullopt.
  EXPECT_EQ(readRegularFileWithin(write("empty", ""), 5), "");
}

TEST_F(ReadRegularFileTest, RefusesWhatIsNotASmallRegularFile) {
  const fs::path target = write("target", "secret");
  // The link points at a small regular file, so only the refusal to follow a final link can make
  // reading it fail.
  fs::create_symlink(target, dir_.path() / "link");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder");

  // Six bytes, one over the limit.
  EXPECT_FALSE(readRegularFileWithin(write("big", "123456"), 5));
  EXPECT_FALSE(readRegularFileWithin(dir_.path() / "link", 100));
  EXPECT_FALSE(readRegularFileWithin(dir_.path() / "fifo", 100));  // would block a plain open
  EXPECT_FALSE(readRegularFileWithin(dir_.path() / "folder", 100));
  EXPECT_FALSE(readRegularFileWithin(dir_.path() / "missing", 100));
  // A device that never ends is refused without being read.
  EXPECT_FALSE(readRegularFileWithin("/dev/zero", 100));
}

}  // namespace
}  // namespace murmurel::diagnostic_text
