/*
 * Turns engine snapshots and download reports into what the presentation target shows. `publish`
 * writes the state, primary action, status line, failure explanation and readiness, then sets the
 * three model phases according to the state. `statusMessage` and `failureExplanation` choose the
 * texts, and a disk shortage overrides the state's own status line. During downloads,
 * `publishProgress` ties its state to one operation ID and resets through `beginProgress` when a
 * report names another. It keeps the latest transfer and a smoothed rate per artifact kind, and
 * measures overall progress against the catalog total computed once at construction.
 */
#include "local_model/lifecycle/local_model_lifecycle_presentation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "local_model/provisioning/local_model_uuid_text.h"

namespace murmurel {
namespace {

// An interval shorter than this keeps the previous rate and waits for more time to pass before
// measuring.
constexpr double kMinimumRateWindowSeconds = 0.25;
// Weight of the newest measurement in the exponential average; the previous rate keeps the
// remaining 0.7.
constexpr double kRateSmoothing = 0.3;
constexpr std::string_view kDegradedPolishText = "Text polish needs repair. Dictation will use your raw words.";

// Sums the byte counts of the pinned artifacts; if the sum overflows, the total saturates at the
// largest int64 instead of wrapping.
std::int64_t pinnedTotal(const LocalModelPinnedCatalog& catalog) {
  std::int64_t total = 0;
  for (const auto& artifact : catalog.artifacts) {
    if (__builtin_add_overflow(total, artifact.byteCount, &total)) return std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

// The decimal text of `value` rounded half away from zero to `decimals`, without
// trailing zeros.
std::string decimalText(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // Rounding is done here, half away from zero, rather than left to printf's own rounding of the
  // last digit.
  const double rounded = std::round(value * scale) / scale;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, rounded);
  std::string number = text;
  // Zeros are trimmed only after a decimal point, so with zero decimals "100" keeps its zeros; 5.0
  // at one decimal prints "5.0" and becomes "5".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  // For example, -0.04 at one decimal rounds to -0.0, prints "-0.0", trims to "-0" and is shown as
  // plain "0".
  if (number == "-0") number = "0";
  return number;
}

}  // namespace

// Uses decimal units: 1,500,000 bytes is "1.5 MB" and 2,500,000,000 bytes is "2.5 GB". The MB test
// uses the value rounded as it will be shown, so the switch to GB happens exactly where the MB
// text would read 1000.
std::string formatLocalModelDiskBytes(std::int64_t bytes) {
  const double megabytes = static_cast<double>(bytes) / 1e6;
  // 999.96 MB rounds to 1,000 MB and is shown as 1 GB.
  if (std::abs(std::round(megabytes * 10) / 10) < 1000) return decimalText(megabytes, 1) + " MB";
  return decimalText(static_cast<double>(bytes) / 1e9, 2) + " GB";
}

LocalModelLifecyclePresentation::LocalModelLifecyclePresentation(LocalModelPresentationTarget& target, Logger& logger,
                                                                 const LocalModelPinnedCatalog& catalog)
    : target_(target), logger_(logger), catalog_(catalog), pinnedTotalBytes_(pinnedTotal(catalog)) {}

// The status is computed once and reused as the failure text of all three models in the failure
// states. Only checking, ready and degraded set overall progress; the other states leave whatever
// the target last showed.
void LocalModelLifecyclePresentation::publish(const LocalModelLifecycleSnapshot& snapshot) {
  using State = LocalModelLifecycleState;
  target_.setLocalModelLifecycleState(snapshot.state);
  target_.setLocalModelPrimaryAction(snapshot.primaryAction ? std::optional(snapshot.primaryAction->kind)
                                                            : std::nullopt);
  const std::string status = statusMessage(snapshot);
  target_.setLocalModelStatusMessage(status);
  target_.setLocalModelFailureExplanation(failureExplanation(snapshot));
  target_.setServiceReady(snapshot.capabilities.canDictate);

  // Full progress: the pinned total as both received and expected bytes, with no rate.
  const ModelDownloadProgress complete{pinnedTotalBytes_, pinnedTotalBytes_, std::nullopt};
  switch (snapshot.state) {
    case State::checking:
      target_.setWhisperPhase(ModelDownloadPhase::loading());
      target_.setVadPhase(ModelDownloadPhase::loading());
      target_.setLlmPhase(ModelDownloadPhase::loading());
      target_.setOverallModelProgress(std::nullopt);
      break;
    case State::needsInstall:
      target_.setWhisperPhase(ModelDownloadPhase::notStarted());
      target_.setVadPhase(ModelDownloadPhase::notStarted());
      target_.setLlmPhase(ModelDownloadPhase::notStarted());
      break;
    case State::repairing: {
      // Downloads in flight and finished models keep their phase; the rest start over.
      const auto settled = [](const ModelDownloadPhase& phase) {
        return phase.kind == ModelDownloadPhase::Kind::downloading || phase.kind == ModelDownloadPhase::Kind::complete
                   ? phase
                   : ModelDownloadPhase::notStarted();
      };
      target_.setWhisperPhase(settled(target_.whisperPhase()));
      target_.setVadPhase(settled(target_.vadPhase()));
      target_.setLlmPhase(settled(target_.llmPhase()));
      break;
    }
    case State::ready:
      target_.setWhisperPhase(ModelDownloadPhase::complete());
      target_.setVadPhase(ModelDownloadPhase::complete());
      target_.setLlmPhase(ModelDownloadPhase::complete());
      target_.setOverallModelProgress(complete);
      break;
    case State::degraded:
      target_.setWhisperPhase(ModelDownloadPhase::complete());
      target_.setVadPhase(ModelDownloadPhase::complete());
      // Speech and voice detection stay complete, and only text polish shows as failed, with a
      // fixed text instead of the status line.
      target_.setLlmPhase(ModelDownloadPhase::failed(std::string(kDegradedPolishText)));
      target_.setOverallModelProgress(complete);
      break;
    case State::needsRepair:
    case State::needsRelaunch:
    case State::blocked:
      target_.setWhisperPhase(ModelDownloadPhase::failed(status));
      target_.setVadPhase(ModelDownloadPhase::failed(status));
      target_.setLlmPhase(ModelDownloadPhase::failed(status));
      break;
  }
}

// A disk shortage wins over every state. With both byte counts, required 2,000,000,000 and
// available 500,000,000 read "Needs 2 GB; 500 MB available. Free space, then try again."; if
// either count is missing, the generic line is used.
std::string LocalModelLifecyclePresentation::statusMessage(const LocalModelLifecycleSnapshot& snapshot) {
  using State = LocalModelLifecycleState;
  using Reason = LocalModelFailureReason;
  const auto& failure = snapshot.failure;
  if (failure && failure->reason == Reason::insufficientDisk) {
    if (failure->requiredBytes && failure->availableBytes) {
      return "Needs " + formatLocalModelDiskBytes(*failure->requiredBytes) + "; " +
             formatLocalModelDiskBytes(*failure->availableBytes) + " available. Free space, then try again.";
    }
    return "Free up disk space, then try again.";
  }
  switch (snapshot.state) {
    case State::checking: return "Checking local models\u2026";
    case State::needsInstall: return "Install the local models to start dictating.";
    case State::needsRepair: return "Local models need repair.";
    case State::repairing: return "Preparing local models\u2026";
    case State::ready: return "Ready to dictate";
    case State::degraded: return "Ready without text polish";
    case State::needsRelaunch: return "Quit and reopen the app, then resume model repair.";
    case State::blocked:
      // A blocked state without a failure record, like any reason not listed below, offers to
      // resume.
      if (!failure) return "Resume model setup.";
      switch (failure->reason) {
        case Reason::operationNotQuiescent:
        case Reason::workerNotQuiescent: return "Quit and reopen the app before repairing local models.";
        case Reason::permissionDenied:
        case Reason::durableWriteFailed:
        case Reason::trustVerificationFailed: return "Existing local model files must be set aside and re-downloaded.";
        default: return "Resume model setup. Verified downloads will be reused.";
      }
  }
  // Reached only for a state value outside the enumerators handled above.
  return "Resume model setup.";
}

std::string LocalModelLifecyclePresentation::failureExplanation(const LocalModelLifecycleSnapshot& snapshot) {
  using State = LocalModelLifecycleState;
  using Reason = LocalModelFailureReason;
  // Empty unless a failure is present and the state is one of the three failure states.
  if (!snapshot.failure) return {};
  if (snapshot.state != State::needsRepair && snapshot.state != State::needsRelaunch &&
      snapshot.state != State::blocked) {
    return {};
  }
  // The status line of a blocked store or of a needed relaunch says what to do; the
  // one of a needed repair says only that, so the explanation adds the step.
  const bool repair = snapshot.state == State::needsRepair;
  // For example, operationTimedOut under needsRepair reads "A step of the model setup took too
  // long and was stopped. Check the connection, then try again."; under blocked or needsRelaunch
  // only the first sentence remains. Reasons returned without `then` read the same in every state.
  const auto then = [repair](std::string cause, std::string_view step) {
    if (repair) {
      cause += ' ';
      cause += step;
    }
    return cause;
  };
  switch (snapshot.failure->reason) {
    case Reason::networkUnavailable:
      return "No connection to the model server. Check that this computer is online, then try again.";
    case Reason::operationTimedOut:
      return then("A step of the model setup took too long and was stopped.", "Check the connection, then try again.");
    case Reason::operationDeadlineExceeded:
      return then("The model setup ran out of time.", "Check the connection, then try again.");
    case Reason::retryBudgetExceeded: return "The model setup failed three times in a row. Try again later.";
    case Reason::operationCancelled:
      return then("The model setup was stopped before it finished.", "Try again to finish it.");
    case Reason::operationNotQuiescent:
      return then("A step of the model setup did not stop when asked.", "Quit and reopen Murmurel, then try again.");
    // Empty because the status line already carries the disk figures or the free-space advice.
    case Reason::insufficientDisk: return {};
    case Reason::permissionDenied:
      return "Murmurel could not read or write its model files. Check that its data folder belongs to you and can "
             "be written.";
    case Reason::workerNotQuiescent:
      return then("The speech worker did not stop when asked.", "Quit and reopen Murmurel, then try again.");
    case Reason::protocolMismatch:
      return "The speech worker does not match this version of Murmurel. Reinstall Murmurel if this happens again.";
    case Reason::runtimeLoadFailed:
      return then("The speech worker could not load the models.",
                  "Try again; if it keeps failing, quit and reopen Murmurel.");
    case Reason::durableWriteFailed:
      return "A model file could not be saved. Check that the disk is healthy and can be written.";
    case Reason::catalogChanged:
      return then("This version of Murmurel needs other model files than the ones installed.",
                  "Try again to download them.");
    case Reason::trustVerificationFailed:
      return then("A model file did not match its checksum: it was damaged or cut short, and is not used.",
                  "Try again to download it anew.");
    case Reason::unexpectedAdapterFailure:
      return then("An unexpected error stopped the model setup; the log has the details.", "Try again.");
  }
  return {};
}

// Restarts progress for a new operation: transfers, rate samples and the last rate are forgotten,
// every model shows not started, and overall progress is 0 of the pinned total.
void LocalModelLifecyclePresentation::beginProgress(const Uuid& operationID) {
  progressOperationID_ = operationID;
  transfers_.clear();
  rateSamples_.clear();
  lastTransferRate_.reset();
  target_.setWhisperPhase(ModelDownloadPhase::notStarted());
  target_.setVadPhase(ModelDownloadPhase::notStarted());
  target_.setLlmPhase(ModelDownloadPhase::notStarted());
  target_.setOverallModelProgress(ModelDownloadProgress{0, pinnedTotalBytes_, std::nullopt});
}

void LocalModelLifecyclePresentation::publishProgress(const Uuid& operationID, LocalModelArtifactKind kind,
                                                      const LocalModelArtifactTransfer& transfer, double timestamp) {
  // A report from an operation other than the one shown resets everything first, so bytes from two
  // operations are never summed.
  if (progressOperationID_ != operationID) {
    logger_.debug(Logger::Component::service, "local_model_download_progress_reset",
                  {{"operation_id", lowercaseUuidText(operationID)}, {"reason", "presentation_operation_changed"}});
    beginProgress(operationID);
  }
  transfers_[kind] = transfer;
  const std::optional<double> rate = transferRate(kind, transfer, timestamp);
  // A report with no rate keeps the last known one, so overall progress still shows a rate while
  // this model's phase may show none.
  if (rate) lastTransferRate_ = rate;
  const ModelDownloadPhase phase =
      ModelDownloadPhase::downloading({transfer.receivedBytes, transfer.totalBytes, rate});
  switch (kind) {
    case LocalModelArtifactKind::speechRecognition: target_.setWhisperPhase(phase); break;
    case LocalModelArtifactKind::voiceActivityDetection: target_.setVadPhase(phase); break;
    case LocalModelArtifactKind::textPolish: target_.setLlmPhase(phase); break;
  }
  target_.setOverallModelProgress(overallProgress());
}

// Computes a rate per artifact kind from successive reports, smoothed exponentially. Example: a
// sample of 0 bytes at 0 s, then 1,000,000 bytes at 0.5 s, gives 2,000,000 B/s unsmoothed, since
// the first sample holds no rate. Then 1,500,000 bytes at 1.0 s gives 0.3 × 1,000,000 + 0.7 ×
// 2,000,000 = 1,700,000 B/s.
std::optional<double> LocalModelLifecyclePresentation::transferRate(LocalModelArtifactKind kind,
                                                                    const LocalModelArtifactTransfer& transfer,
                                                                    double timestamp) {
  const std::int64_t received = transfer.receivedBytes;
  const auto found = rateSamples_.find(kind);
  // A first report, a restarted download or a clock that did not move starts afresh.
  if (found == rateSamples_.end() || received < found->second.receivedBytes ||
      !(timestamp > found->second.timestamp)) {
    rateSamples_[kind] = {received, timestamp, std::nullopt};
    return std::nullopt;
  }
  RateSample& sample = found->second;
  const double elapsed = timestamp - sample.timestamp;
  // Too short a window or no progress: keep measuring from the same sample.
  if (elapsed < kMinimumRateWindowSeconds || received <= sample.receivedBytes) return sample.bytesPerSecond;
  const double instant = static_cast<double>(received - sample.receivedBytes) / elapsed;
  const double rate =
      sample.bytesPerSecond ? kRateSmoothing * instant + (1 - kRateSmoothing) * *sample.bytesPerSecond : instant;
  sample = {received, timestamp, rate};
  return rate;
}

// Each artifact counts at most its pinned size, and unreported kinds count zero, so over-reports
// cannot push the sum past the total: pinned sizes 100 and 50 with reports of 120 and 10 give 110
// of 150.
ModelDownloadProgress LocalModelLifecyclePresentation::overallProgress() const {
  std::int64_t received = 0;
  for (const auto& artifact : catalog_.artifacts) {
    const auto found = transfers_.find(artifact.kind);
    const std::int64_t reported = found == transfers_.end() ? 0 : found->second.receivedBytes;
    received += std::min(artifact.byteCount, reported);
  }
  return {received, pinnedTotalBytes_, lastTransferRate_};
}

}  // namespace murmurel
