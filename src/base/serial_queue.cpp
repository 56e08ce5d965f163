#include "base/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace murmurel {

namespace detail {

namespace {
// The sequence whose item the current thread runs.
thread_local const Sequence* tCurrentSequence = nullptr;
}  // namespace

struct Sequence::State {
  std::mutex mutex;
  // Told when nobody holds the turn any more.
  std::condition_variable idle;
  std::deque<std::function<void()>> items;
  // Somebody holds the turn: a pool job that will run the front item is posted or
  // running, or a Turn lives. Nobody holds it while nothing is queued.
  bool scheduled = false;
};

Sequence::Sequence(TaskPool& pool, std::string label)
    : pool_(pool), label_(std::move(label)), state_(std::make_unique<State>()) {}

bool Sequence::appendTakingTurn(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->items.push_back(std::move(work));
  if (state_->scheduled) return false;
  state_->scheduled = true;
  return true;
}

bool Sequence::postRunner() {
  try {
    return pool_.post([self = shared_from_this()] { self->runNext(); }, label_);
  } catch (...) {
    return false;
  }
}

void Sequence::dropAll() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->items);
    state_->scheduled = false;
  }
  state_->idle.notify_all();
}

void Sequence::passTurn() {
  bool more = false;
  {
    std::lock_guard lock(state_->mutex);
    more = !state_->items.empty();
    if (!more) state_->scheduled = false;
  }
  if (!more) {
    state_->idle.notify_all();
    return;
  }
  // One item per pool job, so that a busy queue takes its turn with the others.
  if (!postRunner()) dropAll();
}

bool Sequence::post(std::function<void()> work) {
  if (!appendTakingTurn(std::move(work)) || postRunner()) return true;
  // No pool to run it: nothing queued will ever run.
  dropAll();
  return false;
}

bool Sequence::postOrHandOverTurn(std::function<void()> work) {
  if (!appendTakingTurn(std::move(work)) || postRunner()) return true;
  // Nobody held the turn, so the work is the front item and only appended to since.
  std::function<void()> refused;
  std::lock_guard lock(state_->mutex);
  refused = std::move(state_->items.front());
  state_->items.pop_front();
  return false;
}

bool Sequence::isCurrent() const { return tCurrentSequence == this; }

void Sequence::waitUntilIdle() {
  if (isCurrent()) return;
  TaskPool::BlockingScope waiting;
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return !state_->scheduled; });
}

void Sequence::runNext() {
  std::function<void()> item;
  {
    std::lock_guard lock(state_->mutex);
    item = std::move(state_->items.front());
    state_->items.pop_front();
  }
  std::exception_ptr failure;
  const Sequence* outer = tCurrentSequence;
  tCurrentSequence = this;
  try {
    item();
  } catch (...) {
    failure = std::current_exception();
  }
  item = nullptr;  // its captures go while it still counts as running
  tCurrentSequence = outer;
  passTurn();
  // The pool reports it, after the queue has moved on.
  if (failure) std::rethrow_exception(failure);
}

Sequence::Turn::Turn(std::shared_ptr<Sequence> sequence, bool handedOver)
    : sequence_(std::move(sequence)), outer_(tCurrentSequence) {
  if (!handedOver) {
    State& state = *sequence_->state_;
    TaskPool::BlockingScope waiting;
    std::unique_lock lock(state.mutex);
    state.idle.wait(lock, [&] { return !state.scheduled; });
    state.scheduled = true;
  }
  tCurrentSequence = sequence_.get();
}

Sequence::Turn::~Turn() {
  tCurrentSequence = outer_;
  sequence_->passTurn();
}

}  // namespace detail

SerialQueue::SerialQueue(TaskPool& pool, std::string label)
    : sequence_(std::make_shared<detail::Sequence>(pool, std::move(label))) {}

SerialQueue::~SerialQueue() { sequence_->waitUntilIdle(); }

void SerialQueue::post(std::function<void()> work) { sequence_->post(std::move(work)); }

bool SerialQueue::isCurrent() const { return sequence_->isCurrent(); }

}  // namespace murmurel
