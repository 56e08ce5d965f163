/*
 * Gives each deadline error a name for traces, and the exception that carries the error, whose
 * what() names the case with its enum prefix.
 */
#include "local_model/vocabulary/local_model_deadline.h"

namespace murmurel {

std::string_view toString(LocalModelDeadlineError error) {
  switch (error) {
    case LocalModelDeadlineError::timedOut: return "timedOut";
    case LocalModelDeadlineError::operationExceeded: return "operationExceeded";
  }
  // Reached only for a value outside both enumerators.
  return "unknown";
}

LocalModelDeadlineException::LocalModelDeadlineException(LocalModelDeadlineError error) : error_(error) {}

const char* LocalModelDeadlineException::what() const noexcept {
  return error_ == LocalModelDeadlineError::timedOut ? "LocalModelDeadlineError.timedOut"
                                                     : "LocalModelDeadlineError.operationExceeded";
}

}  // namespace murmurel
