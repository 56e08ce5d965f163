#pragma once

#include <string>

namespace murmurel {

// The session's state. Equal when of the same kind and, for the two kinds that carry a
// message, with equal messages.
struct DictationState {
  enum class Kind { error, notReady, idle, recording, processing };

  Kind kind = Kind::idle;
  std::string message;  // only for error and notReady

  static DictationState error(std::string message) { return {Kind::error, std::move(message)}; }
  static DictationState notReady(std::string message) { return {Kind::notReady, std::move(message)}; }
  static DictationState idle() { return {Kind::idle, {}}; }
  static DictationState recording() { return {Kind::recording, {}}; }
  static DictationState processing() { return {Kind::processing, {}}; }

  bool operator==(const DictationState&) const = default;
};

// As written into log messages: the case name, and for error and notReady the message
// in parentheses and double quotes ("error(\"No audio\")").
std::string describe(const DictationState& state);

}  // namespace murmurel
