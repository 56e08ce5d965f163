/*
 * Turns an AudioCaptureError into text in three forms. toString names the kind, errorDescription
 * builds the message the user reads, and caseDescription builds the short log form. The exception
 * carries the user message as its what().
 */
#include "session/audio_capture_error.h"

namespace murmurel {

std::string_view toString(AudioCaptureError::Kind kind) {
  using Kind = AudioCaptureError::Kind;
  switch (kind) {
    case Kind::instanceCreationFailed:
      return "instanceCreationFailed";
    case Kind::setFormatFailed:
      return "setFormatFailed";
    case Kind::setCallbackFailed:
      return "setCallbackFailed";
    case Kind::initializeFailed:
      return "initializeFailed";
    case Kind::startFailed:
      return "startFailed";
    case Kind::notPrepared:
      return "notPrepared";
    case Kind::componentNotFound:
      return "componentNotFound";
    case Kind::noAudioCaptured:
      return "noAudioCaptured";
    case Kind::audioTooQuiet:
      return "audioTooQuiet";
  }
  // Reached only for a value outside the listed enumerators, since every named kind returns inside
  // the switch.
  return "unknown";
}

// Exactly the five kinds raised by a failing sound-server step carry a status. caseDescription and
// operator== both rely on this, so that two notPrepared errors compare equal whatever their status
// fields hold.
bool AudioCaptureError::carriesStatus() const {
  switch (kind) {
    case Kind::instanceCreationFailed:
    case Kind::setFormatFailed:
    case Kind::setCallbackFailed:
    case Kind::initializeFailed:
    case Kind::startFailed:
      return true;
    default:
      return false;
  }
}

// The status is appended in decimal only by the first five cases, and holdKey is used only by
// noAudioCaptured.
std::string AudioCaptureError::errorDescription(std::string_view holdKey) const {
  const std::string code = std::to_string(status);
  switch (kind) {
    case Kind::instanceCreationFailed:
      return "Failed to create audio unit instance: " + code;
    case Kind::setFormatFailed:
      return "Failed to set stream format: " + code;
    case Kind::setCallbackFailed:
      return "Failed to set input callback: " + code;
    case Kind::initializeFailed:
      return "Failed to initialize audio unit: " + code;
    case Kind::startFailed:
      return "Failed to start audio unit: " + code;
    case Kind::notPrepared:
      return "AudioUnit not prepared - call prepare() first";
    case Kind::componentNotFound:
      return "Audio component not found";
    case Kind::noAudioCaptured:
      return "No audio captured \u2014 try holding " + std::string(holdKey) + " longer";
    case Kind::audioTooQuiet:
      return "Audio too quiet \u2014 check your microphone connection";
  }
  return "Unknown audio capture error";
}

// For example, initializeFailed with status 9 gives "initializeFailed(9)", while notPrepared gives
// just "notPrepared".
std::string AudioCaptureError::caseDescription() const {
  std::string text(toString(kind));
  if (carriesStatus()) text += "(" + std::to_string(status) + ")";
  return text;
}

// The base class gets the description built with the default hold key, so what() always says "the
// hotkey".
AudioCaptureException::AudioCaptureException(AudioCaptureError error)
    : std::runtime_error(error.errorDescription()), error_(error) {}

}  // namespace murmurel
