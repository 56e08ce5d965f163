#include "session/correction_learner.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "diagnostics/logger.h"
#include "session/config_manager.h"
#include "session/correction_diff.h"
#include "session/learned_correction.h"
#include "session/text_field_accessibility.h"

namespace murmurel {

using Component = Logger::Component;
using Level = Logger::Level;

std::int64_t CorrectionLearner::utf16Length(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int64_t units = 0;
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    units += (c > 0xFFFF) ? 2 : 1;
  }
  return units;
}

std::string CorrectionLearner::comparedRegion(const std::string& fieldText, std::int64_t originalUtf16Length) {
  const std::int64_t budget = originalUtf16Length + kRegionSlack;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(fieldText.data());
  const auto length = static_cast<std::int32_t>(fieldText.size());
  std::int64_t units = 0;
  std::int32_t offset = 0;
  while (offset < length) {
    std::int32_t next = offset;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    const std::int64_t width = (c > 0xFFFF) ? 2 : 1;
    if (units + width > budget) break;
    units += width;
    offset = next;
  }
  return fieldText.substr(0, static_cast<std::size_t>(offset));
}

std::shared_ptr<CorrectionLearner> CorrectionLearner::create(Environment environment, std::string originalText,
                                                             std::shared_ptr<AccessibleTextField> focusedElement,
                                                             std::int64_t insertionOffset) {
  return std::shared_ptr<CorrectionLearner>(
      new CorrectionLearner(environment, std::move(originalText), std::move(focusedElement), insertionOffset));
}

CorrectionLearner::CorrectionLearner(Environment environment, std::string originalText,
                                     std::shared_ptr<AccessibleTextField> focusedElement, std::int64_t insertionOffset)
    : env_(environment),
      logger_(*env_.logger),
      originalText_(std::move(originalText)),
      focusedElement_(std::move(focusedElement)),
      insertionOffset_(std::max<std::int64_t>(0, insertionOffset)) {}

CorrectionLearner::~CorrectionLearner() = default;

void CorrectionLearner::startObserving() {
  // Held by the queued step until the observation keeps itself alive.
  env_.queue->post([self = shared_from_this()] {
    if (self->tornDown_) return;
    if (!self->env_.store->isCorrectionLearningEnabled()) {
      self->logger_.debug(Component::correction, "Correction learning disabled, skipping");
      self->end();
      return;
    }
    self->beginObservation();
  });
}

void CorrectionLearner::stop() {
  auto self = shared_from_this();
  // The learners' owner stops them as it goes: on a pool that takes no more work the
  // teardown runs here instead of throwing.
  env_.queue->syncOrRunHere([self] { self->teardown(); });
}

void CorrectionLearner::end() {
  tornDown_ = true;
  retainedSelf_.reset();
  finished_.store(true);
}

void CorrectionLearner::beginObservation() {
  if (tornDown_) return;
  retainedSelf_ = shared_from_this();
  const std::optional<std::int64_t> pid = focusedElement_->processId();
  if (!pid) {
    logger_.log(Level::warn, Component::correction, "No frontmost app, skipping correction observation");
    end();
    return;
  }
  std::weak_ptr<CorrectionLearner> weak = weak_from_this();
  std::string failure;
  observer_ = env_.accessibility->observeTextChanges(
      focusedElement_,
      [weak] {
        if (const auto self = weak.lock()) self->handleValueChanged();
      },
      failure);
  if (!observer_) {
    logger_.debug(Component::correction, "AXObserverAddNotification failed (" + failure + ")");
    end();
    return;
  }
  logger_.info(Component::correction, "Started observing corrections (pid=" + std::to_string(*pid) + ")");
  SerialQueue* queue = env_.queue;
  timeoutWork_ = env_.timers->scheduleAfter(kObservationTimeout, [weak, queue] {
    queue->post([weak] {
      if (const auto self = weak.lock()) self->teardown();
    });
  });
}

void CorrectionLearner::handleValueChanged() {
  std::weak_ptr<CorrectionLearner> weak = weak_from_this();
  SerialQueue* queue = env_.queue;
  queue->post([weak, queue] {
    const auto self = weak.lock();
    if (!self || self->tornDown_) return;
    if (self->debounceWork_) self->debounceWork_->cancel();
    ++self->observation_.changes;
    self->observation_.quietSince = self->env_.timers->clock().now();
    self->debounceWork_ = self->env_.timers->scheduleAfter(kDebounce, [weak, queue] {
      queue->post([weak] {
        if (const auto learner = weak.lock()) learner->detectAndStoreCorrections();
      });
    });
  });
}

void CorrectionLearner::detectAndStoreCorrections() {
  if (tornDown_) return;
  const std::int64_t pastedUnits = utf16Length(originalText_);
  // The region is counted in UTF-16 units, and no character is shorter than one unit,
  // so this many characters always cover it.
  const std::int64_t readEnd = insertionOffset_ + pastedUnits + kRegionSlack;
  std::optional<std::string> value;
  if (!focusedElement_->isPassword()) value = focusedElement_->text(insertionOffset_, readEnd);
  if (!value || !isValidUtf8(*value)) {
    logger_.debug(Component::correction, "Failed to read AX value (0), tearing down");
    teardown();
    return;
  }
  const std::string region = comparedRegion(*value, pastedUnits);
  const std::vector<LearnedCorrection> corrections =
      CorrectionDiff::diffText(originalText_, region, WallClock::toTimePoint(env_.wallClock->now()));
  if (!corrections.empty()) {
    logger_.info(Component::correction, "Detected " + std::to_string(corrections.size()) + " correction(s)");
  }
  for (const LearnedCorrection& correction : corrections) {
    logger_.debug(Component::correction, "Learned correction detected",
                  {{"type", toString(correction.type)},
                   {"incorrect_char_count", graphemeCount(correction.incorrectForm)},
                   {"correct_char_count", graphemeCount(correction.correctForm)}});
    env_.store->addLearnedCorrection(correction);
  }
  teardown();
}

void CorrectionLearner::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  if (debounceWork_) debounceWork_->cancel();
  if (timeoutWork_) timeoutWork_->cancel();
  debounceWork_.reset();
  timeoutWork_.reset();
  // Returns once no change handler runs any more.
  observer_.reset();
  logger_.debug(Component::correction, "Correction observer torn down");
  finished_.store(true);
  // Last: this may be the final reference.
  auto keepUntilReturn = std::move(retainedSelf_);
}

CorrectionLearning::CorrectionLearning(Logger& logger, TaskPool& pool, const Clock& monotonicClock,
                                       const Clock& wallClock, Options options)
    : logger_(logger),
      wallClock_(wallClock),
      options_(options),
      queue_(pool, "com.murmurel.correction-learner"),
      timers_(pool, monotonicClock, "com.murmurel.correction-timers") {}

CorrectionLearning::~CorrectionLearning() {
  std::vector<std::shared_ptr<CorrectionLearner>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : learners_) {
      if (auto learner = weak.lock()) live.push_back(std::move(learner));
    }
    learners_.clear();
  }
  for (const auto& learner : live) learner->stop();
}

void CorrectionLearning::start(std::string originalText, std::shared_ptr<AccessibleTextField> focusedElement,
                               std::int64_t insertionOffset) {
  CorrectionLearner::Environment environment{
      options_.accessibility, options_.store, &queue_, &timers_, &logger_, &wallClock_};
  auto learner =
      CorrectionLearner::create(environment, std::move(originalText), std::move(focusedElement), insertionOffset);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(learners_, [](const std::weak_ptr<CorrectionLearner>& weak) {
      const auto held = weak.lock();
      return !held || held->finished();
    });
    learners_.push_back(learner);
  }
  learner->startObserving();
}

void CorrectionLearning::drain() {
  queue_.sync([] {});
}

std::vector<CorrectionLearner::Observation> CorrectionLearning::observations() {
  std::vector<std::shared_ptr<CorrectionLearner>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : learners_) {
      if (auto learner = weak.lock(); learner && !learner->finished()) live.push_back(std::move(learner));
    }
  }
  std::vector<CorrectionLearner::Observation> seen;
  queue_.sync([&] {
    for (const auto& learner : live) seen.push_back(learner->observation());
  });
  return seen;
}

std::size_t CorrectionLearning::activeCount() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(learners_.begin(), learners_.end(), [](const auto& weak) {
    const auto held = weak.lock();
    return held && !held->finished();
  }));
}

}  // namespace murmurel
