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
  std::condition_variable idle;
  std::deque<std::function<void()>> items;
  // A pool job that will run the front item is posted or running.
  bool scheduled = false;
};

Sequence::Sequence(TaskPool& pool, std::string label)
    : pool_(pool), label_(std::move(label)), state_(std::make_unique<State>()) {}

bool Sequence::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(std::move(work));
    if (state_->scheduled) return true;
    state_->scheduled = true;
  }
  bool posted = false;
  try {
    posted = pool_.post([self = shared_from_this()] { self->runNext(); }, label_);
  } catch (...) {
    posted = false;
  }
  if (posted) return true;
  // No pool to run it: nothing of the queue will ever run.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->items);
    state_->scheduled = false;
  }
  state_->idle.notify_all();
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
  bool more = false;
  {
    std::lock_guard lock(state_->mutex);
    more = !state_->items.empty();
    if (!more) state_->scheduled = false;
  }
  if (more) {
    // One item per pool job, so that a busy queue takes its turn with the others.
    bool posted = false;
    try {
      posted = pool_.post([self = shared_from_this()] { self->runNext(); }, label_);
    } catch (...) {
    }
    if (!posted) {
      std::deque<std::function<void()>> dropped;
      std::lock_guard lock(state_->mutex);
      dropped.swap(state_->items);
      state_->scheduled = false;
      more = false;
    }
  }
  if (!more) state_->idle.notify_all();
  // The pool reports it, after the queue has moved on.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

SerialQueue::SerialQueue(TaskPool& pool, std::string label)
    : sequence_(std::make_shared<detail::Sequence>(pool, std::move(label))) {}

SerialQueue::~SerialQueue() { sequence_->waitUntilIdle(); }

void SerialQueue::post(std::function<void()> work) { sequence_->post(std::move(work)); }

bool SerialQueue::isCurrent() const { return sequence_->isCurrent(); }

}  // namespace murmurel
