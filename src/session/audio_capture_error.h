#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murmurel {

// Why audio capture could not prepare, start or deliver a recording. The first five
// kinds carry the status of the sound-server call that failed.
struct AudioCaptureError {
  enum class Kind {
    instanceCreationFailed,
    setFormatFailed,
    setCallbackFailed,
    initializeFailed,
    startFailed,
    notPrepared,
    componentNotFound,
    noAudioCaptured,
    audioTooQuiet,
  };

  Kind kind;
  std::int32_t status = 0;  // meaningful only for the kinds that carry one

  static AudioCaptureError instanceCreationFailed(std::int32_t status) { return {Kind::instanceCreationFailed, status}; }
  static AudioCaptureError setFormatFailed(std::int32_t status) { return {Kind::setFormatFailed, status}; }
  static AudioCaptureError setCallbackFailed(std::int32_t status) { return {Kind::setCallbackFailed, status}; }
  static AudioCaptureError initializeFailed(std::int32_t status) { return {Kind::initializeFailed, status}; }
  static AudioCaptureError startFailed(std::int32_t status) { return {Kind::startFailed, status}; }
  static AudioCaptureError notPrepared() { return {Kind::notPrepared, 0}; }
  static AudioCaptureError componentNotFound() { return {Kind::componentNotFound, 0}; }
  static AudioCaptureError noAudioCaptured() { return {Kind::noAudioCaptured, 0}; }
  static AudioCaptureError audioTooQuiet() { return {Kind::audioTooQuiet, 0}; }

  bool carriesStatus() const;

  // The text the user reads. `holdKey` names the hold-to-talk key as the user knows it
  // ("Ctrl"); the texts that advise holding it longer name it.
  std::string errorDescription(std::string_view holdKey = "the hotkey") const;
  // The plain form written into logs: the kind's name, with the status in parentheses
  // for the kinds that carry one ("initializeFailed(-3)").
  std::string caseDescription() const;

  friend bool operator==(const AudioCaptureError& a, const AudioCaptureError& b) {
    return a.kind == b.kind && (!a.carriesStatus() || a.status == b.status);
  }
};

std::string_view toString(AudioCaptureError::Kind kind);

// Thrown for an AudioCaptureError; what() is the user text.
class AudioCaptureException : public std::runtime_error {
 public:
  explicit AudioCaptureException(AudioCaptureError error);

  const AudioCaptureError& error() const noexcept { return error_; }

 private:
  AudioCaptureError error_;
};

}  // namespace murmurel
