#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace murmurel {

// The failures of the native runtime. A case's code text is what crosses the process
// boundary in a worker reply; its description is what the user reads.
enum class NativeRuntimeError {
  invalidPayload,
  invalidSamplePayload,
  workerUnavailable,
  runtimeNotReady,
  shuttingDown,
  uncleanShutdown,
  whisperUnavailable,
  polishUnavailable,
  polishRequestFailed,
  requestTimedOut,
};

std::string_view toString(NativeRuntimeError error);
// Exact, case-sensitive match of a code text; any other text has no value.
std::optional<NativeRuntimeError> nativeRuntimeErrorFromString(std::string_view code);
// The fixed English text shown to the user.
std::string_view describe(NativeRuntimeError error);

// Thrown for a NativeRuntimeError; what() is the case's user text.
class NativeRuntimeException : public std::runtime_error {
 public:
  explicit NativeRuntimeException(NativeRuntimeError error);

  NativeRuntimeError error() const noexcept { return error_; }

 private:
  NativeRuntimeError error_;
};

// Throws NativeRuntimeException(error).
[[noreturn]] void throwNativeRuntimeError(NativeRuntimeError error);

// A failure that has no case of its own: an unknown code in a worker reply, or a broken
// connection. It carries the class it counts as and a free message; what() is the
// message, since the failure has no user text of its own.
class NativeFailure : public std::runtime_error {
 public:
  NativeFailure(NativeRuntimeError code, std::string message);

  NativeRuntimeError code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

  friend bool operator==(const NativeFailure& a, const NativeFailure& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

  nlohmann::json toJson() const;
  static NativeFailure fromJson(const nlohmann::json& object);

 private:
  NativeRuntimeError code_;
  std::string message_;
};

// The case a failure carries (a NativeRuntimeException or a NativeFailure), or nullopt
// for no error or an error of any other type.
std::optional<NativeRuntimeError> nativeRuntimeErrorOf(const std::exception_ptr& error);

// Tells a speech failure that leaves the runtime unusable (structural) from one that
// concerns a single request. Errors of any other type are never structural.
struct NativeSpeechFailureClassifier {
  static bool isStructural(NativeRuntimeError error);
  static bool isStructural(const std::exception& error);
  static bool isStructural(const std::exception_ptr& error);
};

// Tells a polish failure after which polish stays available (the one request failed or
// ran out of time) from one that leaves polish unavailable. The coordinator and the
// worker judge alike, so that both report the same availability. Judged by the case
// an error carries (a NativeRuntimeException or a NativeFailure's code); errors of any
// other type do not preserve it.
struct NativePolishFailureClassifier {
  static bool preservesAvailability(const std::exception_ptr& error);
};

}  // namespace murmurel
