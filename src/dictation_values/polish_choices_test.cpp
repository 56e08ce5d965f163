#include "dictation_values/polish_choices.h"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

// The names a polish request carries to the worker; the variant's is also the stored
// setting.
TEST(PolishChoices, ModesAndVariantsReadBackFromTheirTexts) {
  for (const auto& [mode, text] : {std::pair{PowerMode::defaultMode, "default"}, std::pair{PowerMode::email, "email"}}) {
    EXPECT_EQ(toString(mode), text);
    EXPECT_EQ(powerModeFromString(text), mode);
  }
  for (const auto& [variant, text] : {std::pair{ChineseVariant::simplified, "simplified"},
                                      std::pair{ChineseVariant::traditional, "traditional"}}) {
    EXPECT_EQ(toString(variant), text);
    EXPECT_EQ(chineseVariantFromString(text), variant);
  }
  for (const char* other : {"", "Email", "defaultMode", "email "}) EXPECT_EQ(powerModeFromString(other), std::nullopt);
  for (const char* other : {"", "Simplified", "hans"}) EXPECT_EQ(chineseVariantFromString(other), std::nullopt);
}

}  // namespace
}  // namespace murmurel
