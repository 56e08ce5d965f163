#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/enum_names.h"

namespace murmurel {

// The polish style of one dictation, chosen from the application the user works in
// when recording starts. Travels to the worker as its raw value.
enum class PowerMode { defaultMode, email };

inline constexpr auto kPowerModeNames = std::to_array<EnumName<PowerMode>>({
    {PowerMode::defaultMode, "default"},
    {PowerMode::email, "email"},
});
static_assert(coversDenseEnumeration(kPowerModeNames));

// "default" or "email".
constexpr std::string_view toString(PowerMode mode) { return nameOf(kPowerModeNames, mode, "default"); }

constexpr std::optional<PowerMode> powerModeFromString(std::string_view text) {
  return enumFromName(kPowerModeNames, text);
}

}  // namespace murmurel
