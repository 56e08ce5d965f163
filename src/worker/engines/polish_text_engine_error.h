#pragma once

#include <exception>
#include <string>

namespace murmurel {

enum class PolishTextEngineError {
  // polish() was called while the engine holds no conversion tables.
  notLoaded,
  // The conversion tables could not be loaded.
  loadFailed,
};

class PolishTextEngineException : public std::exception {
 public:
  PolishTextEngineException(PolishTextEngineError error, std::string message)
      : error_(error), message_(std::move(message)) {}

  PolishTextEngineError error() const noexcept { return error_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  PolishTextEngineError error_;
  std::string message_;
};

}  // namespace murmurel
