/*
 * Table of captured exceptions with the code and detail each one must yield. It covers the
 * runtime's own exception, a NativeFailure carrying a code, a cancellation, a standard exception,
 * a plain struct and an int.
 */
#include "worker/worker_error_code.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {
namespace {

// Not derived from std::exception, so both functions fall back to its type name.
struct PlainValue {};

TEST(WorkerErrorCodeTest, CodesAndDetails) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {"own error", std::make_exception_ptr(NativeRuntimeException(NativeRuntimeError::polishRequestFailed)),
       "polishRequestFailed", "polishRequestFailed"},
      // A carried code is not the code of the failure: it counts as another type.
      {"failure with a code",
       std::make_exception_ptr(NativeFailure(NativeRuntimeError::requestTimedOut, "late reply")), "NativeFailure",
       "late reply"},
      {"cancellation", std::make_exception_ptr(CancellationError{}), "CancellationError", "CancellationError"},
      {"standard error", std::make_exception_ptr(std::out_of_range("index 9")), "out_of_range", "index 9"},
      {"not an exception", std::make_exception_ptr(PlainValue{}), "PlainValue", "PlainValue"},
      {"an integer", std::make_exception_ptr(7), "int", "int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workerErrorCode(c.error), c.code);
    EXPECT_EQ(workerErrorDetail(c.error), c.detail);
  }
}

}  // namespace
}  // namespace murmurel
