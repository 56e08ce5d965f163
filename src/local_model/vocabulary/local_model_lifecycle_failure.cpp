#include "local_model/vocabulary/local_model_lifecycle_failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace murmurel {

namespace {

std::string demangle(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  if (status == 0 && name) return name.get();
  return type.name();
}

// "murmurel::detail::Foo<int>" -> "Foo<int>": namespaces go, template arguments stay.
std::string withoutNamespaces(const std::string& qualified) {
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < qualified.size(); ++i) {
    char c = qualified[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (depth == 0 && c == ':' && qualified[i + 1] == ':') start = i + 2;
  }
  return qualified.substr(start);
}

}  // namespace

LocalModelFailureComponent toFailureComponent(LocalModelOperationBoundary boundary) {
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
  what_ = "LocalModelLifecycleFailure(" + std::string(toString(failure_.component)) + ", " +
          std::string(toString(failure_.disposition)) + ", " + std::string(toString(failure_.reason)) + ")";
}

std::optional<LocalModelOperationError> LocalModelOperationError::fromCode(std::uint8_t code) {
  unsigned errorCase = code / 64u;
  unsigned reason = code % 64u;
  if (errorCase > static_cast<unsigned>(LocalModelOperationErrorCase::blocked)) return std::nullopt;
  if (reason >= static_cast<unsigned>(kLocalModelFailureReasonCount)) return std::nullopt;
  return LocalModelOperationError{static_cast<LocalModelOperationErrorCase>(errorCase),
                                  static_cast<LocalModelFailureReason>(reason)};
}

std::string toString(const LocalModelOperationError& error) {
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
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return withoutNamespaces(demangle(typeid(e))) + "/" + e.code().category().name() + "." +
           std::to_string(e.code().value());
  } catch (const std::exception& e) {
    std::string qualified = demangle(typeid(e));
    return withoutNamespaces(qualified) + "/" + qualified + ".1";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string qualified = type != nullptr ? demangle(*type) : std::string("unknown");
    return withoutNamespaces(qualified) + "/" + qualified + ".1";
  }
}

LocalModelLifecycleFailure classifyLocalModelLifecycleError(std::exception_ptr error,
                                                            LocalModelFailureComponent component) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalModelLifecycleFailureException& e) {
    return e.failure();
  } catch (const LocalModelInsufficientDiskException& e) {
    return {component, LocalModelFailureDisposition::retryable, LocalModelFailureReason::insufficientDisk,
            e.error().requiredBytes, e.error().availableBytes, std::nullopt};
  } catch (const LocalModelOperationException& e) {
    return {component, e.error().disposition(), e.error().reason, std::nullopt, std::nullopt, std::nullopt};
  } catch (...) {
    return {component, LocalModelFailureDisposition::blocked, LocalModelFailureReason::unexpectedAdapterFailure,
            std::nullopt, std::nullopt, localModelErrorDiagnostic(std::current_exception())};
  }
}

}  // namespace murmurel
