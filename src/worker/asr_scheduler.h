#pragma once

#include <cstdint>

#include "base/uuid.h"
#include "diagnostics/native_runtime_state.h"

namespace murmurel {

// One grant of the worker's single speech engine. The wait and budget figures travel
// to the application in the transcription response.
struct ASRSchedulerToken {
  Uuid id;  // fresh for every grant; end() recognises the grant in force by this alone
  NativeASRRequestKind kind = NativeASRRequestKind::final;
  std::int64_t waitMs = 0;    // 0 for an eager grant and for a final grant given at once
  std::int64_t budgetMs = 0;  // the scheduler's final budget at the time of the grant
  bool budgetExceeded = false;  // final grants only: waitMs > budgetMs

  bool operator==(const ASRSchedulerToken&) const = default;
};

}  // namespace murmurel
