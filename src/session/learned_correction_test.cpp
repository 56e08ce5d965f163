#include "session/learned_correction.h"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

// The stored form of a correction's type, read back by later versions.
TEST(CorrectionType, TextsReadBackToTheirType) {
  const std::pair<CorrectionType, const char*> types[] = {
      {CorrectionType::properNoun, "properNoun"},
      {CorrectionType::vocabulary, "vocabulary"},
      {CorrectionType::style, "style"},
  };
  for (const auto& [type, text] : types) {
    EXPECT_EQ(toString(type), text);
    EXPECT_EQ(correctionTypeFromString(text), type);
  }
  for (const char* other : {"", "ProperNoun", "proper_noun", "style ", "grammar"}) {
    EXPECT_EQ(correctionTypeFromString(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace murmurel
