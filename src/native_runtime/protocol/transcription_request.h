#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "diagnostics/native_runtime_state.h"
#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

// One recognition request as the code on either side of the worker sees it: the
// samples themselves, borrowed for the length of the call (every call that takes one
// blocks until it has its answer). Only the worker client, which packs them into the
// wire record NativeTranscriptionRequest, and the worker service, which unpacks them,
// meet the wire form.
struct TranscriptionRequest {
  std::string requestId;
  std::string sessionId;
  NativeASRRequestKind kind = NativeASRRequestKind::final;
  std::optional<std::int64_t> sequence;  // eager snapshots only
  std::span<const float> samples;        // mono, at sampleRate
  std::int64_t sampleRate = 0;
  NativePromptContext promptContext;
};

}  // namespace murmurel
