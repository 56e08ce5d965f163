#include "platform/linux/atspi_text_field_accessibility.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace murmurel {
namespace {

// Without an accessibility bus (none named, and no session bus to ask) nothing is
// focused and nothing can be observed; nothing blocks or crashes either.
TEST(AtspiTextFieldAccessibility, WithoutABusNoFieldIsEverFocused) {
  testing::TempDir folder;
  const std::string nowhere = "unix:path=" + (folder.path() / "no-bus").string();
  ::setenv("AT_SPI_BUS_ADDRESS", nowhere.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
  ::unsetenv("DISPLAY");

  AtspiTextFieldAccessibility accessibility;
  EXPECT_FALSE(accessibility.available());
  EXPECT_EQ(accessibility.focusedTextField(), nullptr);
  std::string failure;
  EXPECT_EQ(accessibility.observeTextChanges(nullptr, [] {}, failure), nullptr);
  EXPECT_EQ(failure, "no accessibility bus");
}

}  // namespace
}  // namespace murmurel
