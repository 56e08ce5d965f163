#pragma once

// The two choices of one dictation's polish: the power mode and the script of Chinese
// output. The session chooses them, a polish request carries their names to the worker
// ("modeRawValue", "chineseVariantRawValue") and the worker's polish engine reads them
// back, from this one table each.

#include <array>
#include <optional>
#include <string_view>

#include "base/enum_names.h"

namespace murmurel {

// The polish style of one dictation, chosen from the application the user works in
// when recording starts.
enum class PowerMode { defaultMode, email };

// The script of Chinese polish output; also the stored setting "chineseVariant".
enum class ChineseVariant { simplified, traditional };

inline constexpr auto kPowerModeNames = std::to_array<EnumName<PowerMode>>({
    {PowerMode::defaultMode, "default"},
    {PowerMode::email, "email"},
});
static_assert(coversDenseEnumeration(kPowerModeNames));

inline constexpr auto kChineseVariantNames = std::to_array<EnumName<ChineseVariant>>({
    {ChineseVariant::simplified, "simplified"},
    {ChineseVariant::traditional, "traditional"},
});
static_assert(coversDenseEnumeration(kChineseVariantNames));

// "default" or "email".
constexpr std::string_view toString(PowerMode mode) { return nameOf(kPowerModeNames, mode, "default"); }
// "simplified" or "traditional".
constexpr std::string_view toString(ChineseVariant variant) {
  return nameOf(kChineseVariantNames, variant, "traditional");
}

// Exact, case-sensitive matches; any other text has no value.
constexpr std::optional<PowerMode> powerModeFromString(std::string_view text) {
  return enumFromName(kPowerModeNames, text);
}
constexpr std::optional<ChineseVariant> chineseVariantFromString(std::string_view text) {
  return enumFromName(kChineseVariantNames, text);
}

}  // namespace murmurel
