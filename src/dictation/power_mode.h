#pragma once

#include <optional>
#include <string_view>

namespace murmurel {

// The polish style of one dictation, chosen from the application the user works in
// when recording starts. Travels to the worker as its raw value.
enum class PowerMode { defaultMode, email };

// "default" or "email".
constexpr std::string_view toString(PowerMode mode) { return mode == PowerMode::email ? "email" : "default"; }

constexpr std::optional<PowerMode> powerModeFromString(std::string_view text) {
  if (text == "default") return PowerMode::defaultMode;
  if (text == "email") return PowerMode::email;
  return std::nullopt;
}

}  // namespace murmurel
