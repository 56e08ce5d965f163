/*
 * Exercises StoreDocumentFile on real files in a temporary folder. One test holds each limit at
 * its edge on both load and write. Others check that a missing file loads as nullopt, while a
 * directory or a FIFO in its place is refused without blocking, and that parse errors name a byte
 * offset and never the text. The last two cover keep-aside: when the move fails, the file is never
 * overwritten, and when there is no file to move, the call succeeds.
 */
#include "session/store_document_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file_system.h"
#include "session/store_test_support.h"

namespace murmurel {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::writeFile;

// 64 bytes, 3 levels, 6 values: small enough that short literals reach each limit exactly.
constexpr StoreDocumentFile::Limits kSmall{64, 3, 6};

class StoreDocumentFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return folder_.path() / "store.json"; }

  // Returns the StoreDocumentError text, or an empty string when the load succeeds; any other
  // exception type escapes the test.
  std::string loadError(const std::string& bytes) {
    writeFile(path(), bytes);
    return loadErrorOfWhatIsThere();
  }

  std::string loadErrorOfWhatIsThere() {
    try {
      StoreDocumentFile(FileSystem::standard(), path(), kSmall).load();
    } catch (const StoreDocumentError& error) {
      return error.what();
    }
    return "";
  }

  testing::TempDir folder_;
};

// Each limit admits a document exactly at it, refuses one just beyond it when reading,
// and refuses to write what it would refuse to read.
TEST_F(StoreDocumentFileTest, TheSameLimitsHoldForReadingAndWriting) {
  struct Case {
    const char* name;
    std::string atLimit;
    std::string beyond;
    const char* refusal;
  };
  const Case cases[] = {
      // object, key, array, object: three levels.
      {"depth", R"({"a":[{}]})", R"({"a":[{"b":[]}]})", "nested deeper than 3 levels"},
      // object + key + array + 3 numbers = 6 values.
      {"values", R"({"a":[1,2,3]})", R"({"a":[1,2,3,4]})", "more than 6 values"},
      {"bytes", R"({"a":")" + std::string(56, 'x') + R"("})", R"({"a":")" + std::string(57, 'x') + R"("})",
       "larger than 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the bytes case, the opening `{"a":"` is 6 bytes and the closing `"}` is 2, so 56 x's make
    // exactly 64 bytes and 57 make 65.
    EXPECT_EQ(loadError(c.atLimit), "");
    EXPECT_NE(loadError(c.beyond).find(c.refusal), std::string::npos) << loadError(c.beyond);

    StoreDocumentFile file(FileSystem::standard(), path(), kSmall);
    writeFile(path(), "old");
    // A compact encoding reproduces the literal byte for byte, which is why the file can be
    // compared with the case's text. "old" is not JSON, but write never reads the file.
    EXPECT_NO_THROW(file.write(json::parse(c.atLimit)));
    EXPECT_EQ(readFile(path()), c.atLimit);
    writeFile(path(), "old");
    // The limits are checked before anything touches the disk, so a refused write leaves the
    // previous content in place.
    EXPECT_THROW(file.write(json::parse(c.beyond)), StoreDocumentError);
    EXPECT_EQ(readFile(path()), "old");
  }
}

TEST_F(StoreDocumentFileTest, ReadsNothingButRegularFiles) {
  // No file is not an error: load answers nullopt.
  EXPECT_EQ(StoreDocumentFile(FileSystem::standard(), path(), kSmall).load(), std::nullopt);

  std::filesystem::create_directory(path());
  EXPECT_EQ(loadErrorOfWhatIsThere(), "not a regular file");
  std::filesystem::remove_all(path());

  // A pipe in the file's place must not hang the start-up.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  try {
    StoreDocumentFile(FileSystem::standard(), path(), kSmall).load();
    ADD_FAILURE() << "a pipe was read";
  } catch (const StoreDocumentError& error) {
    EXPECT_STREQ(error.what(), "not a regular file");
  }
}

TEST_F(StoreDocumentFileTest, ParseErrorsNameThePositionButNotTheText) {
  // These inputs cover trailing junk, an invalid UTF-8 byte and a document cut short; none of the
  // error texts may carry any part of "private".
  for (const std::string bytes : {R"({"a":"private words"  x})", "{\"a\":\"private\xff\"}", "{\"private\""}) {
    const std::string error = loadError(bytes);
    EXPECT_EQ(error.rfind("not valid JSON (byte ", 0), 0u) << error;
    EXPECT_EQ(error.find("priv"), std::string::npos) << error;
  }
}

TEST_F(StoreDocumentFileTest, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
  // No room for the suffix in a name this long: the move fails.
  const auto longPath = folder_.path() / (std::string(250, 'n') + ".json");
  writeFile(longPath, "precious");
  StoreDocumentFile file(FileSystem::standard(), longPath, kSmall);
  // The failed move leaves a keep-aside pending, so the write below retries the move first, fails
  // again and throws before writing.
  EXPECT_THROW(file.keepAside(SystemTime{}), StoreDocumentError);
  EXPECT_THROW(file.write(json::object()), StoreDocumentError);
  EXPECT_EQ(readFile(longPath), "precious");
}

TEST_F(StoreDocumentFileTest, MovingAsideAFileThatHasGoneIsNotAFailure) {
  StoreDocumentFile file(FileSystem::standard(), path(), kSmall);
  // There is nothing to move, so the pending keep-aside is cleared and the next write creates the
  // file.
  EXPECT_EQ(file.keepAside(SystemTime{}), std::nullopt);
  file.write(json::object());
  EXPECT_EQ(readFile(path()), "{}");
}

}  // namespace
}  // namespace murmurel
