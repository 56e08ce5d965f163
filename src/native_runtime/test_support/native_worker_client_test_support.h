#pragma once

// Test helpers shared by the worker client's unit tests and the Linux transport's
// system tests: a time-out scheduler fired by hand, and a logger in a private home
// whose "app.log" the tests read back.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "diagnostics/system_log_sink.h"
#include "native_runtime/native_worker_client_timeout.h"
#include "testing/temp_home.h"

namespace murmurel::testing {

// Records every scheduled time-out; nothing runs until the test fires it.
class ManualTimeoutScheduler final : public NativeWorkerClientTimeoutScheduling {
 public:
  std::shared_ptr<NativeWorkerClientTimeout> schedule(double seconds, std::function<void()> handler) override {
    auto entry = std::make_shared<Entry>();
    entry->seconds = seconds;
    entry->handler = std::move(handler);
    {
      std::lock_guard guard(mutex_);
      entries_.push_back(entry);
    }
    changed_.notify_all();
    return std::make_shared<Handle>(entry);
  }

  std::size_t scheduledCount() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
  }

  // Blocks until `count` time-outs have been scheduled in all.
  void waitForScheduled(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entries_.size() >= count; });
  }

  double interval(std::size_t index) const {
    std::lock_guard guard(mutex_);
    return entries_.at(index)->seconds;
  }

  bool isCancelled(std::size_t index) const {
    auto entry = at(index);
    std::lock_guard guard(entry->mutex);
    return entry->cancelled;
  }

  int cancelCount(std::size_t index) const {
    auto entry = at(index);
    std::lock_guard guard(entry->mutex);
    return entry->cancelCalls;
  }

  // Runs the time-out's handler on this thread unless it was cancelled or already
  // fired; returns whether it ran.
  bool fire(std::size_t index) {
    auto entry = at(index);
    std::function<void()> handler;
    {
      std::lock_guard guard(entry->mutex);
      if (entry->cancelled || entry->fired) return false;
      entry->fired = true;
      handler = std::move(entry->handler);
    }
    handler();
    return true;
  }

 private:
  struct Entry {
    std::mutex mutex;
    double seconds = 0;
    std::function<void()> handler;
    bool cancelled = false;
    bool fired = false;
    int cancelCalls = 0;
  };

  class Handle final : public NativeWorkerClientTimeout {
   public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void cancel() override {
      std::function<void()> dropped;
      std::lock_guard guard(entry_->mutex);
      ++entry_->cancelCalls;
      if (entry_->fired) return;
      entry_->cancelled = true;
      // Like a cancelled timer entry, let go of what the handler holds.
      dropped = std::move(entry_->handler);
    }

   private:
    std::shared_ptr<Entry> entry_;
  };

  std::shared_ptr<Entry> at(std::size_t index) const {
    std::lock_guard guard(mutex_);
    return entries_.at(index);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// A logger writing into a private home folder, and the entries it wrote.
class LogCapture {
 public:
  LogCapture()
      : logger_(Logger::Options{home_.path() / "logs", home_.path().string(), std::make_shared<NullSystemLogSink>(),
                                64u * 1024u * 1024u, 2},
                FileSystem::standard(), WallClock::instance(), TaskPool::shared()) {}

  Logger& logger() { return logger_; }

  // Every entry written so far, oldest first.
  std::vector<nlohmann::json> entries() {
    logger_.flush();
    std::vector<nlohmann::json> result;
    std::ifstream in(home_.path() / "logs" / "app.log");
    std::string line;
    while (std::getline(in, line)) {
      // A line without its newline is one another thread is still writing.
      if (in.eof()) break;
      if (!line.empty()) result.push_back(nlohmann::json::parse(line));
    }
    return result;
  }

  std::vector<nlohmann::json> withMessage(const std::string& message) {
    std::vector<nlohmann::json> result;
    for (auto& entry : entries()) {
      if (entry.value("msg", "") == message) result.push_back(std::move(entry));
    }
    return result;
  }

  std::size_t count(const std::string& message) { return withMessage(message).size(); }

  // The messages of the entries whose message starts with `prefix`, in order.
  std::vector<std::string> messages(const std::string& prefix = "") {
    std::vector<std::string> result;
    for (const auto& entry : entries()) {
      const std::string message = entry.value("msg", "");
      if (message.rfind(prefix, 0) == 0) result.push_back(message);
    }
    return result;
  }

 private:
  TempHome home_;
  Logger logger_;
};

}  // namespace murmurel::testing
