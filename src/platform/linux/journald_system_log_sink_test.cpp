#include "platform/linux/journald_system_log_sink.h"

#include <syslog.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace murmurel {
namespace {

using Type = SystemLogSink::Type;

TEST(JournaldSystemLogSinkTest, MapsTypesToJournalPriorities) {
  EXPECT_EQ(JournaldSystemLogSink::priority(Type::debug), 7);
  EXPECT_EQ(JournaldSystemLogSink::priority(Type::info), 6);
  EXPECT_EQ(JournaldSystemLogSink::priority(Type::defaultType), 5);
  EXPECT_EQ(JournaldSystemLogSink::priority(Type::error), 3);
}

// Without journald (and usually without a syslog daemon in a build container) every
// write must still return quietly, whatever the text holds.
TEST(JournaldSystemLogSinkTest, WritesWithoutJournaldDoNotFail) {
  testing::TempDir temp;
  JournaldSystemLogSink sink(temp.path() / "no-journal-here");
  EXPECT_FALSE(sink.usesJournal());

  std::string awkward = "100% %s %n done\nsecond line";
  awkward.push_back('\0');
  awkward += "after nul";
  for (Type type : {Type::debug, Type::info, Type::defaultType, Type::error}) {
    sink.write(type, "com.murmurel", "app", awkward);
  }
}

// Whatever this machine has: a real journal gets the entries, and a missing one
// falls back to syslog without failing.
TEST(JournaldSystemLogSinkTest, WritesWithTheDefaultSocketDoNotFail) {
  JournaldSystemLogSink sink;
  sink.write(Type::info, "com.murmurel", "app", "app: journald sink test");
}

}  // namespace
}  // namespace murmurel
