/*
 * Checks, against one table of every case, that each NativeRuntimeError keeps its code text, user
 * text and speech class in every form that carries it, that code texts parse back only on an exact
 * match, which failures keep polish available, and how NativeFailure carries and compares its code
 * and message. kErrorCases drives both the per-case test and the polish test, so a new enum case
 * needs a row here or neither loop checks it.
 */
#include "native_runtime/protocol/native_runtime_error.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/cancellation.h"

namespace murmurel {
namespace {

// One row per enum case: its wire code text, its user text, and whether
// NativeSpeechFailureClassifier counts it structural.
struct ErrorCase {
  NativeRuntimeError error;
  const char* code;
  const char* description;
  bool structural;
};

// Rows must match toString() and describe() character for character; changing either text in the
// codec side fails here.
const ErrorCase kErrorCases[] = {
    {NativeRuntimeError::invalidPayload, "invalidPayload", "The native runtime received an invalid request.", true},
    {NativeRuntimeError::invalidSamplePayload, "invalidSamplePayload",
     "The native runtime received invalid audio samples.", false},
    {NativeRuntimeError::workerUnavailable, "workerUnavailable", "The native dictation worker is unavailable.", true},
    {NativeRuntimeError::runtimeNotReady, "runtimeNotReady", "Dictation is not ready yet.", true},
    {NativeRuntimeError::shuttingDown, "shuttingDown", "Dictation is shutting down.", true},
    {NativeRuntimeError::uncleanShutdown, "uncleanShutdown", "The dictation worker did not shut down cleanly.", false},
    {NativeRuntimeError::whisperUnavailable, "whisperUnavailable", "Speech recognition is unavailable.", true},
    {NativeRuntimeError::polishUnavailable, "polishUnavailable", "Dictation polishing is unavailable.", false},
    {NativeRuntimeError::polishRequestFailed, "polishRequestFailed", "The dictation polish request failed.", false},
    {NativeRuntimeError::requestTimedOut, "requestTimedOut", "The dictation request timed out.", true},
};

TEST(NativeRuntimeErrorTest, EveryCaseHasItsCodeTextAndClass) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.code);
    // The round trip toString then nativeRuntimeErrorFromString must give back the same case, so
    // no two cases may share a code text.
    EXPECT_EQ(toString(c.error), c.code);
    EXPECT_EQ(nativeRuntimeErrorFromString(c.code), c.error);
    EXPECT_EQ(describe(c.error), c.description);
    // The exception's what() is the user text, not the code text; NativeFailure differs, as the
    // last test shows.
    EXPECT_STREQ(NativeRuntimeException(c.error).what(), c.description);

    // The class must agree whichever form carries the case: the bare enum, the exception by
    // reference, a NativeFailure, or an exception_ptr.
    EXPECT_EQ(NativeSpeechFailureClassifier::isStructural(c.error), c.structural);
    EXPECT_EQ(NativeSpeechFailureClassifier::isStructural(NativeRuntimeException(c.error)), c.structural);
    // A failure without a case of its own is classed by its code alone.
    EXPECT_EQ(NativeSpeechFailureClassifier::isStructural(NativeFailure(c.error, "anything")), c.structural);
    EXPECT_EQ(NativeSpeechFailureClassifier::isStructural(std::make_exception_ptr(NativeRuntimeException(c.error))),
              c.structural);
  }
}

TEST(NativeRuntimeErrorTest, CodeTextsMatchExactly) {
  // Wrong case, a trailing space, the empty string and an unrelated word must all find no case:
  // there is no trimming or case folding.
  for (const char* text : {"RequestTimedOut", "requesttimedout", "requestTimedOut ", "", "timeout"}) {
    EXPECT_EQ(nativeRuntimeErrorFromString(text), std::nullopt) << text;
  }
}

TEST(NativeRuntimeErrorTest, PolishAvailabilityIsKeptOnlyForAFailedOrSlowRequest) {
  const auto preserves = [](auto error) {
    return NativePolishFailureClassifier::preservesAvailability(std::make_exception_ptr(std::move(error)));
  };
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.code);
    // Only these two cases keep polish available, whether a NativeRuntimeException or a
    // NativeFailure carries them; polishUnavailable and every other case do not.
    const bool keeps = c.error == NativeRuntimeError::polishRequestFailed || c.error == NativeRuntimeError::requestTimedOut;
    EXPECT_EQ(preserves(NativeRuntimeException(c.error)), keeps);
    EXPECT_EQ(preserves(NativeFailure(c.error, "message")), keeps);
  }
  // An error of another type, such as a cancellation, and an empty exception_ptr never keep polish
  // available.
  EXPECT_FALSE(preserves(CancellationError{}));
  EXPECT_FALSE(NativePolishFailureClassifier::preservesAvailability(nullptr));
}

TEST(NativeRuntimeErrorTest, ErrorsOfOtherTypesAreNeverStructural) {
  EXPECT_FALSE(NativeSpeechFailureClassifier::isStructural(CancellationError()));
  // A plain runtime_error whose text equals a code text is still not structural; only a carried
  // case counts.
  EXPECT_FALSE(NativeSpeechFailureClassifier::isStructural(std::runtime_error("invalidPayload")));
  EXPECT_FALSE(NativeSpeechFailureClassifier::isStructural(std::make_exception_ptr(CancellationError())));
  // A thrown value that is not a std::exception at all, and an empty pointer, are likewise not
  // structural.
  EXPECT_FALSE(NativeSpeechFailureClassifier::isStructural(std::make_exception_ptr(42)));
  EXPECT_FALSE(NativeSpeechFailureClassifier::isStructural(std::exception_ptr()));
}

TEST(NativeFailureTest, CarriesCodeAndMessageAndComparesByBoth) {
  const NativeFailure failure(NativeRuntimeError::workerUnavailable, "brokenPipeCode");
  EXPECT_EQ(failure.code(), NativeRuntimeError::workerUnavailable);
  EXPECT_EQ(failure.message(), "brokenPipeCode");
  // Unlike NativeRuntimeException, what() here is the free message, not the user text of
  // workerUnavailable.
  EXPECT_STREQ(failure.what(), "brokenPipeCode");

  // Equality needs both code and message to match; each of the next two lines changes just one of
  // them.
  EXPECT_EQ(failure, NativeFailure(NativeRuntimeError::workerUnavailable, "brokenPipeCode"));
  EXPECT_FALSE(failure == NativeFailure(NativeRuntimeError::workerUnavailable, "other"));
  EXPECT_FALSE(failure == NativeFailure(NativeRuntimeError::invalidPayload, "brokenPipeCode"));
}

}  // namespace
}  // namespace murmurel
