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
  for (const Row& row : rows) EXPECT_EQ(NativeRuntimeCoordinator::errorCode(row.error), row.code);
}

TEST(NativeRuntimeCoordinatorRulesTest, PolishAvailabilityIsKeptOnlyForAFailedOrSlowRequest) {
  using E = NativeRuntimeError;
  auto runtime = [](E error) { return std::make_exception_ptr(NativeRuntimeException(error)); };
  for (E error : {E::invalidPayload, E::invalidSamplePayload, E::workerUnavailable, E::runtimeNotReady, E::shuttingDown,
                  E::uncleanShutdown, E::whisperUnavailable, E::polishUnavailable, E::polishRequestFailed,
                  E::requestTimedOut}) {
    const bool keeps = error == E::polishRequestFailed || error == E::requestTimedOut;
    EXPECT_EQ(NativeRuntimeCoordinator::preservesPolishAvailability(runtime(error)), keeps) << toString(error);
    EXPECT_EQ(NativeRuntimeCoordinator::preservesPolishAvailability(
                  std::make_exception_ptr(NativeFailure(error, "message"))),
              keeps)
        << toString(error);
  }
  EXPECT_FALSE(NativeRuntimeCoordinator::preservesPolishAvailability(std::make_exception_ptr(CancellationError{})));
}

}  // namespace
}  // namespace murmurel
