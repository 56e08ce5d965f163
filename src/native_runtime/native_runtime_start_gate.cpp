#include "native_runtime/native_runtime_start_gate.h"

#include <utility>

namespace murmurel {

NativeRuntimeStartGate::NativeRuntimeStartGate(std::function<bool()> quitAskedFor)
    : quitAskedFor_(std::move(quitAskedFor)) {}

void NativeRuntimeStartGate::closeForGood() { closed_.store(true); }

bool NativeRuntimeStartGate::isClosed() const {
  if (closed_.load()) return true;
  if (!quitAskedFor_ || !quitAskedFor_()) return false;
  // A quit once asked for stays asked for.
  closed_.store(true);
  return true;
}

}  // namespace murmurel
