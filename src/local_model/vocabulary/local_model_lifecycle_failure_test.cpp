/*
 * Tests the failure vocabulary. The tests cover the byte encoding of operation errors, first
 * against a table and then over all 256 bytes, and equality of operation errors. They also check
 * how each kind of thrown error is classified, and how disposition and reason project onto
 * snapshot state and primary action. Finally they check that names and indexes follow the declared
 * enum order. The projection and snapshot functions come from the snapshot header and are checked
 * only through their results.
 */
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel {
namespace {

using Reason = LocalModelFailureReason;
using Component = LocalModelFailureComponent;
using Disposition = LocalModelFailureDisposition;
using ErrorCase = LocalModelOperationErrorCase;

TEST(LocalModelOperationErrorTest, CodesMatchTheWireByte) {
  struct Case {
    LocalModelOperationError error;
    std::uint8_t code;
  };
  // Each byte is case × 64 + reason; for example, 0x41 = 64 + 1 is needsRelaunch with
  // operationTimedOut, and 0x8E = 128 + 14 is blocked with unexpectedAdapterFailure.
  const Case cases[] = {
      {LocalModelOperationError::retryable(Reason::networkUnavailable), 0x00},
      {LocalModelOperationError::retryable(Reason::protocolMismatch), 0x09},
      {LocalModelOperationError::retryable(Reason::runtimeLoadFailed), 0x0A},
      {LocalModelOperationError::retryable(Reason::trustVerificationFailed), 0x0D},
      {LocalModelOperationError::retryable(Reason::unexpectedAdapterFailure), 0x0E},
      {LocalModelOperationError::needsRelaunch(Reason::operationTimedOut), 0x41},
      {LocalModelOperationError::needsRelaunch(Reason::operationCancelled), 0x44},
      {LocalModelOperationError::needsRelaunch(Reason::operationNotQuiescent), 0x45},
      {LocalModelOperationError::needsRelaunch(Reason::workerNotQuiescent), 0x48},
      {LocalModelOperationError::blocked(Reason::operationNotQuiescent), 0x85},
      {LocalModelOperationError::blocked(Reason::permissionDenied), 0x87},
      {LocalModelOperationError::blocked(Reason::trustVerificationFailed), 0x8D},
      {LocalModelOperationError::blocked(Reason::unexpectedAdapterFailure), 0x8E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.error));
    EXPECT_EQ(c.error.code(), c.code);
    // Decoding the same byte must give back the identical error, so the table checks both
    // directions.
    EXPECT_EQ(LocalModelOperationError::fromCode(c.code), c.error);
  }
}

TEST(LocalModelOperationErrorTest, EveryCaseAndReasonRoundTripsAndNothingElseDecodes) {
  int decoded = 0;
  for (int code = 0; code < 256; ++code) {
    auto error = LocalModelOperationError::fromCode(static_cast<std::uint8_t>(code));
    // This restates fromCode's rule independently: the case index must be at most 2 and the reason
    // index below the count.
    bool valid = code / 64 <= 2 && code % 64 < kLocalModelFailureReasonCount;
    ASSERT_EQ(error.has_value(), valid) << code;
    if (!error) continue;
    ++decoded;
    EXPECT_EQ(error->code(), code);
    // The top two bits must also be the disposition index, because case and disposition share
    // their numbering.
    EXPECT_EQ(static_cast<int>(error->disposition()), code / 64);
  }
  // 3 cases × 15 reasons = 45 decodable bytes, with every other byte rejected.
  EXPECT_EQ(decoded, 3 * kLocalModelFailureReasonCount);
}

TEST(LocalModelOperationErrorTest, EqualityNeedsCaseAndReason) {
  auto a = LocalModelOperationError::blocked(Reason::permissionDenied);
  EXPECT_EQ(a, LocalModelOperationError::blocked(Reason::permissionDenied));
  // Differs only in case, so the reason alone cannot make two errors equal.
  EXPECT_NE(a, LocalModelOperationError::retryable(Reason::permissionDenied));
  // Differs only in reason, so the case alone cannot make two errors equal.
  EXPECT_NE(a, LocalModelOperationError::blocked(Reason::durableWriteFailed));
}

// A platform-style error with its own domain and code, for the diagnostic.
class DomainCategory : public std::error_category {
 public:
  // This name becomes the domain part of the diagnostic, "Foo/D.7".
  const char* name() const noexcept override { return "D"; }
  std::string message(int) const override { return "d"; }
};
// A single long-lived instance, since a std::error_code refers to its category rather than holding
// a copy.
const DomainCategory kDomain;

// Derives from std::system_error, so it takes the system_error branch while reporting its own type
// name.
struct Foo : std::system_error {
  Foo() : std::system_error(7, kDomain) {}
};

// Not a std::exception, so it reaches only the catch (...) path and is named through its qualified
// type.
struct PlainError {};

TEST(LocalModelFailureClassificationTest, ClassifiesEveryKindOfError) {
  // Built with proofPersistence while the case passes acquisition, which shows that a classified
  // failure keeps its own component.
  LocalModelLifecycleFailure classified{Component::proofPersistence, Disposition::blocked,
                                        Reason::durableWriteFailed, std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::exception_ptr error;
    Component component;
    LocalModelLifecycleFailure expected;
  };
  // Every case but the first passes a component that must appear unchanged in the expected record.
  const Case cases[] = {
      {"a classified failure keeps its own component",
       std::make_exception_ptr(LocalModelLifecycleFailureException(classified)), Component::acquisition, classified},
      {"insufficient disk carries both counts",
       std::make_exception_ptr(LocalModelInsufficientDiskException({5'000'000'000, 1'000'000'000})),
       Component::acquisition,
       {Component::acquisition, Disposition::retryable, Reason::insufficientDisk, 5'000'000'000, 1'000'000'000,
        std::nullopt}},
      {"operation error takes the phase's component",
       std::make_exception_ptr(
           LocalModelOperationException(LocalModelOperationError::needsRelaunch(Reason::operationCancelled))),
       Component::acquisition,
       {Component::acquisition, Disposition::needsRelaunch, Reason::operationCancelled, std::nullopt, std::nullopt,
        std::nullopt}},
      {"blocked operation error",
       std::make_exception_ptr(
           LocalModelOperationException(LocalModelOperationError::blocked(Reason::trustVerificationFailed))),
       Component::runtimeActivation,
       {Component::runtimeActivation, Disposition::blocked, Reason::trustVerificationFailed, std::nullopt,
        std::nullopt, std::nullopt}},
      {"system error: its type, category and value", std::make_exception_ptr(Foo()), Component::trustInspection,
       {Component::trustInspection, Disposition::blocked, Reason::unexpectedAdapterFailure, std::nullopt,
        std::nullopt, "Foo/D.7"}},
      {"errno error", std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())),
       Component::operation,
       {Component::operation, Disposition::blocked, Reason::unexpectedAdapterFailure, std::nullopt, std::nullopt,
        "system_error/generic.2"}},
      {"other exception: qualified name as domain", std::make_exception_ptr(std::runtime_error("x")),
       Component::acquisition,
       {Component::acquisition, Disposition::blocked, Reason::unexpectedAdapterFailure, std::nullopt, std::nullopt,
        "runtime_error/std::runtime_error.1"}},
      {"not even a std::exception", std::make_exception_ptr(PlainError{}), Component::acquisition,
       {Component::acquisition, Disposition::blocked, Reason::unexpectedAdapterFailure, std::nullopt, std::nullopt,
        "PlainError/murmurel::(anonymous namespace)::PlainError.1"}},
  };
  // SCOPED_TRACE labels each failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyLocalModelLifecycleError(c.error, c.component), c.expected);
  }
}

// Projection and the failure snapshot must agree on state and action for each combination listed.
TEST(LocalModelFailureProjectionTest, StateAndActionFollowDispositionAndReason) {
  struct Case {
    Disposition disposition;
    Reason reason;
    LocalModelLifecycleState state;
    LocalModelLifecycleActionKind action;
  };
  using State = LocalModelLifecycleState;
  using Action = LocalModelLifecycleActionKind;
  // Retryable maps to needsRepair with resume, and needsRelaunch to needsRelaunch with relaunch;
  // blocked rows list every reason, because there the action depends on the reason.
  const Case cases[] = {
      // Retryable and needsRelaunch ignore the reason.
      {Disposition::retryable, Reason::insufficientDisk, State::needsRepair, Action::resume},
      {Disposition::retryable, Reason::runtimeLoadFailed, State::needsRepair, Action::resume},
      {Disposition::needsRelaunch, Reason::trustVerificationFailed, State::needsRelaunch, Action::relaunch},
      {Disposition::needsRelaunch, Reason::operationTimedOut, State::needsRelaunch, Action::relaunch},
      // Blocked: the action comes from the reason.
      {Disposition::blocked, Reason::networkUnavailable, State::blocked, Action::resume},
      {Disposition::blocked, Reason::operationTimedOut, State::blocked, Action::resume},
      {Disposition::blocked, Reason::operationDeadlineExceeded, State::blocked, Action::resume},
      {Disposition::blocked, Reason::retryBudgetExceeded, State::blocked, Action::resume},
      {Disposition::blocked, Reason::operationCancelled, State::blocked, Action::resume},
      {Disposition::blocked, Reason::operationNotQuiescent, State::blocked, Action::relaunch},
      {Disposition::blocked, Reason::insufficientDisk, State::blocked, Action::retry},
      {Disposition::blocked, Reason::permissionDenied, State::blocked, Action::recoverStorage},
      {Disposition::blocked, Reason::workerNotQuiescent, State::blocked, Action::relaunch},
      {Disposition::blocked, Reason::protocolMismatch, State::blocked, Action::resume},
      {Disposition::blocked, Reason::runtimeLoadFailed, State::blocked, Action::resume},
      {Disposition::blocked, Reason::durableWriteFailed, State::blocked, Action::recoverStorage},
      {Disposition::blocked, Reason::catalogChanged, State::blocked, Action::resume},
      {Disposition::blocked, Reason::trustVerificationFailed, State::blocked, Action::recoverStorage},
      {Disposition::blocked, Reason::unexpectedAdapterFailure, State::blocked, Action::resume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.disposition)) + " " + std::string(toString(c.reason)));
    // The component is fixed at operation, since the table varies only disposition and reason.
    LocalModelLifecycleFailure failure{Component::operation, c.disposition, c.reason, std::nullopt, std::nullopt,
                                       std::nullopt};
    EXPECT_EQ(projectLocalModelFailure(failure), (LocalModelFailureProjection{c.state, c.action}));

    // Epoch 9 must appear both on the snapshot and on its primary action.
    LocalModelLifecycleSnapshot snapshot = makeLocalModelFailureSnapshot(failure, 9);
    EXPECT_EQ(snapshot.state, c.state);
    // A failure snapshot offers no capabilities at all.
    EXPECT_EQ(snapshot.capabilities, LocalModelCapabilities{});
    ASSERT_TRUE(snapshot.primaryAction);
    EXPECT_EQ(snapshot.primaryAction->kind, c.action);
    EXPECT_EQ(snapshot.primaryAction->epoch, 9u);
    EXPECT_EQ(snapshot.epoch, 9u);
    EXPECT_EQ(snapshot.failure, failure);
  }
}

// Two snapshots built from the same failure and epoch must still differ in their primary action.
TEST(LocalModelFailureProjectionTest, EachFailureSnapshotOffersAFreshToken) {
  LocalModelLifecycleFailure failure{Component::operation, Disposition::needsRelaunch, Reason::retryBudgetExceeded,
                                     std::nullopt, std::nullopt, std::nullopt};
  EXPECT_NE(makeLocalModelFailureSnapshot(failure, 1).primaryAction,
            makeLocalModelFailureSnapshot(failure, 1).primaryAction);
}

// Guards the declared order that the byte code and the boundary-to-component cast rely on.
TEST(LocalModelFailureTextTest, CaseNamesAndIndexesFollowTheDeclaredOrder) {
  const char* components[] = {"trustInspection", "acquisition", "runtimeActivation", "proofPersistence",
                              "operation"};
  // Each index cast into the enum must print the name at that position.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(toString(static_cast<Component>(i)), components[i]);
  const char* dispositions[] = {"retryable", "needsRelaunch", "blocked"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(toString(static_cast<Disposition>(i)), dispositions[i]);
  const char* reasons[] = {"networkUnavailable",       "operationTimedOut",     "operationDeadlineExceeded",
                           "retryBudgetExceeded",      "operationCancelled",    "operationNotQuiescent",
                           "insufficientDisk",         "permissionDenied",      "workerNotQuiescent",
                           "protocolMismatch",         "runtimeLoadFailed",     "durableWriteFailed",
                           "catalogChanged",           "trustVerificationFailed", "unexpectedAdapterFailure"};
  for (int i = 0; i < kLocalModelFailureReasonCount; ++i) EXPECT_EQ(toString(static_cast<Reason>(i)), reasons[i]);

  // A boundary is the component of the same index and name.
  for (int i = 0; i < 4; ++i) {
    // Only indexes 0 to 3 are boundaries; component 4 has no boundary counterpart.
    auto boundary = static_cast<LocalModelOperationBoundary>(i);
    EXPECT_EQ(toFailureComponent(boundary), static_cast<Component>(i));
    EXPECT_EQ(toString(boundary), components[i]);
  }
  // Checks the combined text form that SCOPED_TRACE prints in the code tests.
  EXPECT_EQ(toString(LocalModelOperationError::blocked(Reason::unexpectedAdapterFailure)),
            "blocked(unexpectedAdapterFailure)");
}

}  // namespace
}  // namespace murmurel
