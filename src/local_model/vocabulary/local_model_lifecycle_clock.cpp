/*
 * Adapts a base Clock to the lifecycle clock. The continuous version reports the time elapsed
 * since its own construction. The manual version passes the ManualClock reading through unchanged.
 * Both versions turn a sleepFor that returns false into CancellationError.
 */
#include "local_model/vocabulary/local_model_lifecycle_clock.h"

#include "base/cancellation.h"

namespace murmurel {

// origin_ is initialised by reading clock_, which works because clock_ is declared before origin_
// and is therefore bound first.
ContinuousLocalModelLifecycleClock::ContinuousLocalModelLifecycleClock(const Clock& continuousClock)
    : clock_(continuousClock), origin_(clock_.now()) {}

LocalModelLifecycleClock::Duration ContinuousLocalModelLifecycleClock::now() const { return clock_.now() - origin_; }

void ContinuousLocalModelLifecycleClock::sleep(std::stop_token token, Duration duration) const {
  // A false result means the token stopped the sleep before the duration elapsed.
  if (!clock_.sleepFor(std::move(token), duration)) throw CancellationError{};
}

LocalModelLifecycleClock::Duration ManualLocalModelLifecycleClock::now() const { return clock_.now(); }

void ManualLocalModelLifecycleClock::sleep(std::stop_token token, Duration duration) const {
  if (!clock_.sleepFor(std::move(token), duration)) throw CancellationError{};
}

}  // namespace murmurel
