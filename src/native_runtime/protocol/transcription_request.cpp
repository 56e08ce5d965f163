/*
 * Converts a TranscriptionRequest into its wire record, copying the identifying fields and the
 * prompt context as they are.
 */
#include "native_runtime/protocol/transcription_request.h"

#include "native_runtime/protocol/native_runtime_payload_codec.h"

namespace murmurel {

NativeTranscriptionRequest wireTranscriptionRequest(const TranscriptionRequest& request) {
  NativeTranscriptionRequest wire;
  wire.requestId = request.requestId;
  wire.sessionId = request.sessionId;
  wire.kind = request.kind;
  wire.sequence = request.sequence;
  // Only the samples change form: they are encoded here, while the borrowed span is still valid.
  wire.audioSampleData = NativeRuntimePayloadCodec::encodeSamples(request.samples);
  wire.sampleRate = request.sampleRate;
  wire.promptContext = request.promptContext;
  return wire;
}

}  // namespace murmurel
