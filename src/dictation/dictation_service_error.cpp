/*
 * Turns dictation errors into text: toString names the enumerator for logs, userText builds the
 * sentence that the exception's what() carries while message() keeps the bare detail, and
 * localizedDescription recovers readable text from any captured exception.
 */
#include "dictation/dictation_service_error.h"

#include <utility>

namespace murmurel {

std::string_view toString(DictationServiceError error) {
  switch (error) {
    case DictationServiceError::transcriptionFailed: return "transcriptionFailed";
    case DictationServiceError::processingFailed: return "processingFailed";
    case DictationServiceError::notInitialized: return "notInitialized";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "unknown";
}

std::string DictationServiceException::userText(DictationServiceError error, std::string_view message) {
  switch (error) {
    case DictationServiceError::transcriptionFailed: return "Transcription failed: " + std::string(message);
    case DictationServiceError::processingFailed: return "Processing failed: " + std::string(message);
    case DictationServiceError::notInitialized: return "Dictation service not initialized";
  }
  // An out-of-range value gets the notInitialized sentence, which drops the message.
  return "Dictation service not initialized";
}

DictationServiceException::DictationServiceException(DictationServiceError error, std::string message)
    : std::runtime_error(userText(error, message)), error_(error), message_(std::move(message)) {}

std::string localizedDescription(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the object behind an exception_ptr is examined; the catch clauses then
    // choose between what() and a fixed text.
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace murmurel
