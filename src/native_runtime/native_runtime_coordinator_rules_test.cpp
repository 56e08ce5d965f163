/*
 * Checks that NativeRuntimeCoordinator::errorCode turns a captured exception into a string code,
 * using a table of thrown values and the code each must give.
 */
#include "native_runtime/native_runtime_coordinator.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {
namespace {

TEST(NativeRuntimeCoordinatorRulesTest, ErrorCodes) {
  struct Row {
    std::exception_ptr error;
    std::string code;
  };
  const Row rows[] = {
      {std::make_exception_ptr(NativeRuntimeException(NativeRuntimeError::requestTimedOut)), "requestTimedOut"},
      {std::make_exception_ptr(NativeFailure(NativeRuntimeError::workerUnavailable, "anything at all")),
       "workerUnavailable"},
      {std::make_exception_ptr(CancellationError{}), "CancellationError"},
      {std::make_exception_ptr(std::out_of_range("index")), "out_of_range"},
      {std::make_exception_ptr(42), "int"},
  };
  // Each row is a separate EXPECT, so one wrong mapping does not hide the others.
  for (const Row& row : rows) EXPECT_EQ(NativeRuntimeCoordinator::errorCode(row.error), row.code);
}

}  // namespace
}  // namespace murmurel
