#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murmurel {

enum class DictationServiceError { transcriptionFailed, processingFailed, notInitialized };

std::string_view toString(DictationServiceError error);

// Thrown by the dictation service; what() is the text the user reads.
class DictationServiceException : public std::runtime_error {
 public:
  // `message` is the detail of transcriptionFailed and processingFailed; notInitialized
  // has none.
  explicit DictationServiceException(DictationServiceError error, std::string message = {});

  DictationServiceError error() const noexcept { return error_; }
  const std::string& message() const noexcept { return message_; }

  // "Transcription failed: " or "Processing failed: " followed by the message, or
  // "Dictation service not initialized".
  static std::string userText(DictationServiceError error, std::string_view message);

 private:
  DictationServiceError error_;
  std::string message_;
};

// What the user reads of any error: its what(), or "unknown error" for a thrown
// object that is not a std::exception.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace murmurel
