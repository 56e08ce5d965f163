#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

// The enumerations below are ordered: a case's value is its index, which is what the
// operation error code encodes and what ties a boundary to the component of the same
// index. Never reorder them.

// Where a failure arose.
enum class LocalModelFailureComponent : std::uint8_t {
  trustInspection = 0,
  acquisition = 1,
  runtimeActivation = 2,
  proofPersistence = 3,
  operation = 4,
};

// What the user can do about a failure.
enum class LocalModelFailureDisposition : std::uint8_t {
  retryable = 0,
  needsRelaunch = 1,
  blocked = 2,
};

// Why a failure happened.
enum class LocalModelFailureReason : std::uint8_t {
  networkUnavailable = 0,
  operationTimedOut = 1,
  operationDeadlineExceeded = 2,
  retryBudgetExceeded = 3,
  operationCancelled = 4,
  operationNotQuiescent = 5,
  insufficientDisk = 6,
  permissionDenied = 7,
  workerNotQuiescent = 8,
  protocolMismatch = 9,
  runtimeLoadFailed = 10,
  durableWriteFailed = 11,
  catalogChanged = 12,
  trustVerificationFailed = 13,
  unexpectedAdapterFailure = 14,
};
inline constexpr int kLocalModelFailureReasonCount = 15;

// The phase an active operation belongs to; the same names and indexes as the first
// four failure components.
enum class LocalModelOperationBoundary : std::uint8_t {
  trustInspection = 0,
  acquisition = 1,
  runtimeActivation = 2,
  proofPersistence = 3,
};

LocalModelFailureComponent toFailureComponent(LocalModelOperationBoundary boundary);

// Case names are the text written to the log ("runtimeActivation", "blocked", ...).
std::string_view toString(LocalModelFailureComponent component);
std::string_view toString(LocalModelFailureDisposition disposition);
std::string_view toString(LocalModelFailureReason reason);
std::string_view toString(LocalModelOperationBoundary boundary);

// A classified failure: the lifecycle turns every error into one of these so that no
// error reaches the user interface as an error.
struct LocalModelLifecycleFailure {
  LocalModelFailureComponent component;
  LocalModelFailureDisposition disposition;
  LocalModelFailureReason reason;
  std::optional<std::int64_t> requiredBytes;   // only with insufficientDisk
  std::optional<std::int64_t> availableBytes;  // only with insufficientDisk
  std::optional<std::string> diagnostic;       // only for an unrecognised error

  bool operator==(const LocalModelLifecycleFailure&) const = default;
};

// Thrown inside the lifecycle when a failure is already classified; classification
// passes it on unchanged.
class LocalModelLifecycleFailureException : public std::exception {
 public:
  explicit LocalModelLifecycleFailureException(LocalModelLifecycleFailure failure);
  const LocalModelLifecycleFailure& failure() const { return failure_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  LocalModelLifecycleFailure failure_;
  std::string what_;
};

// The case of an operation error; it names the disposition of the same index.
enum class LocalModelOperationErrorCase : std::uint8_t {
  retryable = 0,
  needsRelaunch = 1,
  blocked = 2,
};

// What a component throws when it knows how its failure should be classified; the
// component of the failure is added by whoever ran the phase.
struct LocalModelOperationError {
  LocalModelOperationErrorCase errorCase;
  LocalModelFailureReason reason;

  static constexpr LocalModelOperationError retryable(LocalModelFailureReason reason) {
    return {LocalModelOperationErrorCase::retryable, reason};
  }
  static constexpr LocalModelOperationError needsRelaunch(LocalModelFailureReason reason) {
    return {LocalModelOperationErrorCase::needsRelaunch, reason};
  }
  static constexpr LocalModelOperationError blocked(LocalModelFailureReason reason) {
    return {LocalModelOperationErrorCase::blocked, reason};
  }

  // One byte: case index in the top two bits, reason index in the low six.
  constexpr std::uint8_t code() const {
    return static_cast<std::uint8_t>(static_cast<unsigned>(errorCase) * 64u + static_cast<unsigned>(reason));
  }
  // Absent for a byte that names no case or no reason.
  static std::optional<LocalModelOperationError> fromCode(std::uint8_t code);

  LocalModelFailureDisposition disposition() const {
    return static_cast<LocalModelFailureDisposition>(static_cast<std::uint8_t>(errorCase));
  }

  bool operator==(const LocalModelOperationError&) const = default;
};

// Text form "blocked(unexpectedAdapterFailure)".
std::string toString(const LocalModelOperationError& error);

class LocalModelOperationException : public std::exception {
 public:
  explicit LocalModelOperationException(LocalModelOperationError error);
  const LocalModelOperationError& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  LocalModelOperationError error_;
  std::string what_;
};

// The volume lacks room for what an operation must write.
struct LocalModelInsufficientDiskError {
  std::int64_t requiredBytes;
  std::int64_t availableBytes;

  bool operator==(const LocalModelInsufficientDiskError&) const = default;
};

class LocalModelInsufficientDiskException : public std::exception {
 public:
  explicit LocalModelInsufficientDiskException(LocalModelInsufficientDiskError error);
  const LocalModelInsufficientDiskError& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  LocalModelInsufficientDiskError error_;
  std::string what_;
};

// Turns an error thrown by the phase of `component` into a failure record:
// - a classified failure is kept unchanged (its own component wins);
// - an insufficient-disk error becomes (component, retryable, insufficientDisk) with
//   both byte counts;
// - an operation error becomes (component, its disposition, its reason);
// - anything else becomes (component, blocked, unexpectedAdapterFailure) with the
//   diagnostic of localModelErrorDiagnostic.
LocalModelLifecycleFailure classifyLocalModelLifecycleError(std::exception_ptr error,
                                                            LocalModelFailureComponent component);

// "<type>/<domain>.<code>" for an unrecognised error: the exception's type name without
// its namespaces, then its domain and numeric code. A std::system_error (and anything
// derived from it) reports its category's name and its value; any other exception
// reports its fully qualified type name as domain and 1 as code, the way an error
// without codes of its own is numbered.
std::string localModelErrorDiagnostic(std::exception_ptr error);

}  // namespace murmurel
