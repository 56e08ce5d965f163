/*
 * Maps each NativeRuntimeError to the code text that crosses the process boundary and to a
 * user-facing description. It also builds the exception and the wire failure that carry these
 * codes, and classifies errors for speech and polish handling. One table serves toString,
 * nativeRuntimeErrorFromString and describe, and a static_assert on that table stops the build
 * when coversDenseEnumeration rejects it. The classifiers read a code only from
 * NativeRuntimeException or NativeFailure; every other exception has no code.
 */
#include "native_runtime/protocol/native_runtime_error.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/enum_names.h"
#include "base/json.h"

namespace murmurel {
namespace {

// The code text crosses the process boundary; the description is the user's text.
struct NativeRuntimeErrorText {
  NativeRuntimeError value;
  std::string_view name;
  std::string_view description;
};

// The name column is the wire text: NativeFailure::fromJson accepts only these exact spellings, so
// renaming one breaks the exchange with a peer using the old text.
constexpr std::array<NativeRuntimeErrorText, 10> kNativeRuntimeErrorTexts{{
    {NativeRuntimeError::invalidPayload, "invalidPayload", "The native runtime received an invalid request."},
    {NativeRuntimeError::invalidSamplePayload, "invalidSamplePayload",
     "The native runtime received invalid audio samples."},
    {NativeRuntimeError::workerUnavailable, "workerUnavailable", "The native dictation worker is unavailable."},
    {NativeRuntimeError::runtimeNotReady, "runtimeNotReady", "Dictation is not ready yet."},
    {NativeRuntimeError::shuttingDown, "shuttingDown", "Dictation is shutting down."},
    {NativeRuntimeError::uncleanShutdown, "uncleanShutdown", "The dictation worker did not shut down cleanly."},
    {NativeRuntimeError::whisperUnavailable, "whisperUnavailable", "Speech recognition is unavailable."},
    {NativeRuntimeError::polishUnavailable, "polishUnavailable", "Dictation polishing is unavailable."},
    {NativeRuntimeError::polishRequestFailed, "polishRequestFailed", "The dictation polish request failed."},
    {NativeRuntimeError::requestTimedOut, "requestTimedOut", "The dictation request timed out."},
}};
static_assert(coversDenseEnumeration(kNativeRuntimeErrorTexts));

const NativeRuntimeErrorText& nativeRuntimeErrorText(NativeRuntimeError error) {
  // findEnumEntry returns nullptr when no row holds the value, which the fallback below turns into
  // the invalidPayload row.
  const NativeRuntimeErrorText* text = findEnumEntry(kNativeRuntimeErrorTexts, error);
  // Unreachable for a valid case; an out-of-range value counts as a bad payload.
  return text != nullptr ? *text : kNativeRuntimeErrorTexts[0];
}

}  // namespace

std::string_view toString(NativeRuntimeError error) { return nativeRuntimeErrorText(error).name; }

std::optional<NativeRuntimeError> nativeRuntimeErrorFromString(std::string_view code) {
  return enumFromName(kNativeRuntimeErrorTexts, code);
}

std::string_view describe(NativeRuntimeError error) { return nativeRuntimeErrorText(error).description; }

NativeRuntimeException::NativeRuntimeException(NativeRuntimeError error)
    : std::runtime_error(std::string(describe(error))), error_(error) {}

// The message goes to runtime_error for what() and is also kept in message_, so toJson sends the
// text unchanged.
NativeFailure::NativeFailure(NativeRuntimeError code, std::string message)
    : std::runtime_error(message), code_(code), message_(std::move(message)) {}

nlohmann::json NativeFailure::toJson() const {
  return nlohmann::json{{"code", toString(code_)}, {"message", message_}};
}

NativeFailure NativeFailure::fromJson(const nlohmann::json& object) {
  const std::string code = json::requireString(object, "code");
  const auto error = nativeRuntimeErrorFromString(code);
  // An unrecognised code throws JsonShapeError rather than falling back to a default case.
  if (!error) throw json::JsonShapeError("unknown error code");
  return NativeFailure(*error, json::requireString(object, "message"));
}

// Errors about the request or the runtime as a whole count as structural; sample, clean-shutdown
// and polish errors do not. With no default label, every case must be listed here.
bool NativeSpeechFailureClassifier::isStructural(NativeRuntimeError error) {
  switch (error) {
    case NativeRuntimeError::invalidPayload:
    case NativeRuntimeError::workerUnavailable:
    case NativeRuntimeError::runtimeNotReady:
    case NativeRuntimeError::shuttingDown:
    case NativeRuntimeError::whisperUnavailable:
    case NativeRuntimeError::requestTimedOut:
      return true;
    case NativeRuntimeError::invalidSamplePayload:
    case NativeRuntimeError::uncleanShutdown:
    case NativeRuntimeError::polishUnavailable:
    case NativeRuntimeError::polishRequestFailed:
      return false;
  }
  // Reached only for a value outside the listed cases.
  return false;
}

std::optional<NativeRuntimeError> nativeRuntimeErrorOf(const std::exception_ptr& error) {
  // A null pointer is answered first because rethrowing a null exception_ptr is undefined
  // behaviour.
  if (!error) return std::nullopt;
  try {
    // Rethrowing is how the stored exception's type is examined; the catch clauses pick out the
    // two types that carry a code.
    std::rethrow_exception(error);
  } catch (const NativeRuntimeException& runtime) {
    return runtime.error();
  } catch (const NativeFailure& failure) {
    return failure.code();
  } catch (...) {
    return std::nullopt;
  }
}

bool NativeSpeechFailureClassifier::isStructural(const std::exception& error) {
  if (const auto* runtime = dynamic_cast<const NativeRuntimeException*>(&error)) {
    return isStructural(runtime->error());
  }
  if (const auto* failure = dynamic_cast<const NativeFailure*>(&error)) {
    return isStructural(failure->code());
  }
  // Any other exception, a NativeWorkerTransportError included, is not structural.
  return false;
}

bool NativeSpeechFailureClassifier::isStructural(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return isStructural(caught);
  } catch (...) {
    return false;
  }
}

bool NativePolishFailureClassifier::preservesAvailability(const std::exception_ptr& error) {
  const auto runtimeCase = nativeRuntimeErrorOf(error);
  // Only a failed or timed-out polish request keeps polish counted as available; a null pointer,
  // an exception without a code and every other code return false.
  return runtimeCase == NativeRuntimeError::polishRequestFailed || runtimeCase == NativeRuntimeError::requestTimedOut;
}

void throwNativeRuntimeError(NativeRuntimeError error) { throw NativeRuntimeException(error); }

}  // namespace murmurel
