// What a coordinator call came to, as a word a test can compare.

#pragma once

#include <exception>
#include <string>

#include "native_runtime/native_runtime_coordinator.h"

namespace murmurel::testing {

// "ok" when `call` returns, otherwise the code the coordinator would log the error with.
template <typename Call>
std::string outcomeOf(Call&& call) {
  try {
    call();
    return "ok";
  } catch (...) {
    return NativeRuntimeCoordinator::errorCode(std::current_exception());
  }
}

}  // namespace murmurel::testing
