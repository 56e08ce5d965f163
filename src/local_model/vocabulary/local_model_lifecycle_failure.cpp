/*
 * Implements the failure vocabulary: a log name for each enum case, the one-byte encoding of
 * operation errors, exception messages, and the mapping of any thrown error onto a failure record.
 * classifyLocalModelLifecycleError rethrows the exception_ptr and matches it against the known
 * exception types. Anything unmatched is handed to localModelErrorDiagnostic, which rethrows again
 * to recover a system_error code or, failing that, the thrown type's name. Both functions depend
 * on the enums keeping their declared indexes.
 */
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

#include <system_error>
#include <typeinfo>

#include "base/type_name.h"

namespace murmurel {

LocalModelFailureComponent toFailureComponent(LocalModelOperationBoundary boundary) {
  // This works only because each boundary index 0 to 3 names the component at the same index, so
  // the byte converts unchanged; component 4 (operation) has no boundary.
  return static_cast<LocalModelFailureComponent>(static_cast<std::uint8_t>(boundary));
}

std::string_view toString(LocalModelFailureComponent component) {
  switch (component) {
    case LocalModelFailureComponent::trustInspection: return "trustInspection";
    case LocalModelFailureComponent::acquisition: return "acquisition";
    case LocalModelFailureComponent::runtimeActivation: return "runtimeActivation";
    case LocalModelFailureComponent::proofPersistence: return "proofPersistence";
    case LocalModelFailureComponent::operation: return "operation";
  }
  // Reached only for a value outside the declared cases, such as a byte cast into the enum;
  // returning here keeps every path returning.
  return "unknown";
}

std::string_view toString(LocalModelFailureDisposition disposition) {
  switch (disposition) {
    case LocalModelFailureDisposition::retryable: return "retryable";
    case LocalModelFailureDisposition::needsRelaunch: return "needsRelaunch";
    case LocalModelFailureDisposition::blocked: return "blocked";
  }
  return "unknown";
}

std::string_view toString(LocalModelFailureReason reason) {
  switch (reason) {
    case LocalModelFailureReason::networkUnavailable: return "networkUnavailable";
    case LocalModelFailureReason::operationTimedOut: return "operationTimedOut";
    case LocalModelFailureReason::operationDeadlineExceeded: return "operationDeadlineExceeded";
    case LocalModelFailureReason::retryBudgetExceeded: return "retryBudgetExceeded";
    case LocalModelFailureReason::operationCancelled: return "operationCancelled";
    case LocalModelFailureReason::operationNotQuiescent: return "operationNotQuiescent";
    case LocalModelFailureReason::insufficientDisk: return "insufficientDisk";
    case LocalModelFailureReason::permissionDenied: return "permissionDenied";
    case LocalModelFailureReason::workerNotQuiescent: return "workerNotQuiescent";
    case LocalModelFailureReason::protocolMismatch: return "protocolMismatch";
    case LocalModelFailureReason::runtimeLoadFailed: return "runtimeLoadFailed";
    case LocalModelFailureReason::durableWriteFailed: return "durableWriteFailed";
    case LocalModelFailureReason::catalogChanged: return "catalogChanged";
    case LocalModelFailureReason::trustVerificationFailed: return "trustVerificationFailed";
    case LocalModelFailureReason::unexpectedAdapterFailure: return "unexpectedAdapterFailure";
  }
  return "unknown";
}

std::string_view toString(LocalModelOperationBoundary boundary) {
  return toString(toFailureComponent(boundary));
}

LocalModelLifecycleFailureException::LocalModelLifecycleFailureException(LocalModelLifecycleFailure failure)
    : failure_(std::move(failure)) {
  // what_ is built once here so that what() returns a pointer that stays valid for the exception's
  // lifetime, for example "LocalModelLifecycleFailure(acquisition, retryable, insufficientDisk)".
  what_ = "LocalModelLifecycleFailure(" + std::string(toString(failure_.component)) + ", " +
          std::string(toString(failure_.disposition)) + ", " + std::string(toString(failure_.reason)) + ")";
}

std::optional<LocalModelOperationError> LocalModelOperationError::fromCode(std::uint8_t code) {
  // The top two bits select the case and the low six the reason; for example, 0x87 = 135 gives
  // case 2 (blocked) and reason 7 (permissionDenied).
  unsigned errorCase = code / 64u;
  unsigned reason = code % 64u;
  // Rejects case index 3, that is, every byte from 192 to 255.
  if (errorCase > static_cast<unsigned>(LocalModelOperationErrorCase::blocked)) return std::nullopt;
  // Reason indexes 15 to 63 fit in six bits but name no reason, so they are rejected.
  if (reason >= static_cast<unsigned>(kLocalModelFailureReasonCount)) return std::nullopt;
  return LocalModelOperationError{static_cast<LocalModelOperationErrorCase>(errorCase),
                                  static_cast<LocalModelFailureReason>(reason)};
}

std::string toString(const LocalModelOperationError& error) {
  // The disposition is read through the case index, which is shared with
  // LocalModelFailureDisposition; the result looks like "blocked(unexpectedAdapterFailure)".
  return std::string(toString(error.disposition())) + "(" + std::string(toString(error.reason)) + ")";
}

LocalModelOperationException::LocalModelOperationException(LocalModelOperationError error)
    : error_(error), what_("LocalModelOperationError." + toString(error)) {}

LocalModelInsufficientDiskException::LocalModelInsufficientDiskException(LocalModelInsufficientDiskError error)
    : error_(error),
      what_("LocalModelInsufficientDiskError(required " + std::to_string(error.requiredBytes) + ", available " +
            std::to_string(error.availableBytes) + ")") {}

std::string localModelErrorDiagnostic(std::exception_ptr error) {
  try {
    // Rethrowing is the only way to test an exception_ptr's dynamic type.
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // Types derived from system_error land here under their own type name; for example, Foo with
    // category "D" and value 7 gives "Foo/D.7".
    return withoutNamespaces(qualifiedTypeName(typeid(e))) + "/" + e.code().category().name() + "." +
           std::to_string(e.code().value());
  } catch (...) {
    // catch (...) binds no object, so the type is read from the exception_ptr instead; a null
    // result is written as "unknown".
    const std::type_info* type = thrownType(error);
    const std::string qualified = type != nullptr ? qualifiedTypeName(*type) : std::string("unknown");
    // For example, std::runtime_error gives "runtime_error/std::runtime_error.1".
    return withoutNamespaces(qualified) + "/" + qualified + ".1";
  }
}

LocalModelLifecycleFailure classifyLocalModelLifecycleError(std::exception_ptr error,
                                                            LocalModelFailureComponent component) {
  try {
    // Each typed handler must stay ahead of catch (...), or every error would be classified as
    // unexpected.
    std::rethrow_exception(error);
  } catch (const LocalModelLifecycleFailureException& e) {
    // The component argument is ignored here, because the stored failure already names where it
    // arose.
    return e.failure();
  } catch (const LocalModelInsufficientDiskException& e) {
    return {component, LocalModelFailureDisposition::retryable, LocalModelFailureReason::insufficientDisk,
            e.error().requiredBytes, e.error().availableBytes, std::nullopt};
  } catch (const LocalModelOperationException& e) {
    return {component, e.error().disposition(), e.error().reason, std::nullopt, std::nullopt, std::nullopt};
  } catch (...) {
    // current_exception() is the same error, so the diagnostic rethrows it once more to build its
    // text.
    return {component, LocalModelFailureDisposition::blocked, LocalModelFailureReason::unexpectedAdapterFailure,
            std::nullopt, std::nullopt, localModelErrorDiagnostic(std::current_exception())};
  }
}

}  // namespace murmurel
