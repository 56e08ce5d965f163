/*
 * An AudioInputSystem kept in memory: devices in a map keyed by id, an optional default, and a
 * Failures record whose codes each step returns. Streams add themselves to streams_ when created
 * and remove themselves when destroyed, so liveStream() only returns a stream that still exists.
 * Listeners are stored with their SerialQueue, and fire() hands their handlers to that queue via
 * post rather than calling them. The two hooks are called outside the system's lock, so a test can
 * block inside them. Each stream has its own lock, and deliver() holds it while the receiver runs.
 */
#pragma once

// A sound server in memory for audio capture's tests: devices with rates, names and
// transports, a default device, streams that deliver whatever the test hands them, status
// codes to fail any step with, and change notifications the test fires.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "session/audio_input_system.h"

namespace murmurel::testing {

class FakeAudioInputSystem;

class FakeAudioInputStream final : public AudioInputStream {
 public:
  explicit FakeAudioInputStream(FakeAudioInputSystem& system) : system_(system) {}
  ~FakeAudioInputStream() override;

  AudioStatus configure(AudioDeviceId device, double sampleRate) override;
  AudioStatus setReceiver(AudioInputReceiver* receiver) override;
  AudioStatus initialize() override;
  AudioStatus start() override;
  AudioStatus stop() override;

  // Hands frames to the receiver as the stream's thread would; ignored while stopped.
  void deliver(std::span<const float> frames) {
    std::lock_guard lock(mutex_);
    // The stream's lock is held while the receiver runs, so setReceiver() and stop() wait for a
    // delivery in progress to return.
    if (running_ && receiver_ != nullptr) receiver_->receiveFrames(frames.data(), frames.size());
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  AudioDeviceId device() const { return device_; }
  double sampleRate() const { return sampleRate_; }
  int startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stopCount() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  FakeAudioInputSystem& system_;
  mutable std::mutex mutex_;  // stands in for the server's lock around deliveries
  AudioInputReceiver* receiver_ = nullptr;
  AudioDeviceId device_ = 0;
  double sampleRate_ = 0;
  bool running_ = false;
  // Both counters count every call, including calls that answer with a failure code.
  int starts_ = 0;
  int stops_ = 0;
};

class FakeAudioInputSystem final : public AudioInputSystem {
 public:
  struct Device {
    std::optional<double> sampleRate;  // nullopt: the rate cannot be read
    std::optional<std::string> name;   // nullopt: the name cannot be read
    AudioTransportType transport = AudioTransportType::builtIn;
  };

  // Status codes each step answers with (0: success).
  struct Failures {
    // When false, canCreateInputStreams() answers false; createInputStream() itself only checks
    // `create`.
    bool component = true;
    AudioStatus create = 0;
    AudioStatus configure = 0;
    AudioStatus setReceiver = 0;
    AudioStatus initialize = 0;
    AudioStatus start = 0;
    AudioStatus stop = 0;
    AudioStatus defaultListener = 0;
    AudioStatus rateListener = 0;
  };

  void addDevice(AudioDeviceId id, Device device) {
    std::lock_guard lock(mutex_);
    // An existing device with the same id is replaced.
    devices_[id] = std::move(device);
  }
  void removeDevice(AudioDeviceId id) {
    std::lock_guard lock(mutex_);
    devices_.erase(id);
    // Removing the default device leaves no default. No listener is fired; the test fires them
    // itself.
    if (default_ == id) default_.reset();
  }
  void setDefault(std::optional<AudioDeviceId> id) {
    std::lock_guard lock(mutex_);
    default_ = id;
  }
  void setSampleRate(AudioDeviceId id, std::optional<double> rate) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an id that was never added or has been removed.
    devices_.at(id).sampleRate = rate;
  }
  // A reference the test edits in place; each step reads its code when called, so a change applies
  // from the next call on.
  Failures& failures() { return failures_; }

  // Runs inside initialize(), before it answers (lets a test hold a rebind midway).
  void setInitializeHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    initializeHook_ = std::move(hook);
  }

  // Runs inside defaultInputDevice(), before it answers (lets a test hold the handling
  // of a notification).
  void setDefaultQueryHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    defaultQueryHook_ = std::move(hook);
  }

  // The most recently created stream that still exists.
  FakeAudioInputStream* liveStream() {
    std::lock_guard lock(mutex_);
    // back() is the newest, since streams are appended on creation and erasing keeps the order.
    return streams_.empty() ? nullptr : streams_.back();
  }
  int streamsCreated() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::size_t listenerCount() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
  }

  // Matches only entries without a device, which are the default-input listeners.
  void fireDefaultInputChanged() { fire([](const ListenerEntry& entry) { return !entry.device; }); }
  void fireSampleRateChanged(AudioDeviceId device) {
    // Reaches only the rate listeners of that one device.
    fire([device](const ListenerEntry& entry) { return entry.device == device; });
  }

  std::optional<AudioDeviceId> defaultInputDevice() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The hook is copied under the lock and called after it is released, so the hook may block
      // or call back into the system without deadlocking on this non-recursive mutex.
      hook = defaultQueryHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return default_;
  }
  std::optional<double> nominalSampleRate(AudioDeviceId device) override {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    // An unknown device reads like a device whose rate cannot be read.
    return found == devices_.end() ? std::nullopt : found->second.sampleRate;
  }
  std::optional<std::string> deviceName(AudioDeviceId device) override {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    return found == devices_.end() ? std::nullopt : found->second.name;
  }
  AudioTransportType transportType(AudioDeviceId device) override {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    return found == devices_.end() ? AudioTransportType::unknown : found->second.transport;
  }
  bool canCreateInputStreams() override { return failures_.component; }
  AudioResult<std::unique_ptr<AudioInputStream>> createInputStream() override {
    // A failing create returns before any stream exists, so streamsCreated() does not count it.
    if (failures_.create != 0) return AudioResult<std::unique_ptr<AudioInputStream>>::failure(failures_.create);
    auto made = std::make_unique<FakeAudioInputStream>(*this);
    std::lock_guard lock(mutex_);
    streams_.push_back(made.get());
    ++created_;
    return std::unique_ptr<AudioInputStream>(std::move(made));
  }
  AudioResult<AudioListenerId> addDefaultInputListener(SerialQueue& queue, std::function<void()> onChange) override {
    if (failures_.defaultListener != 0) return AudioResult<AudioListenerId>::failure(failures_.defaultListener);
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so an id is never reused after removeListener().
    const AudioListenerId id = nextListener_++;
    listeners_[id] = ListenerEntry{std::nullopt, &queue, std::move(onChange)};
    return id;
  }
  AudioResult<AudioListenerId> addSampleRateListener(AudioDeviceId device, SerialQueue& queue,
                                                     std::function<void()> onChange) override {
    if (failures_.rateListener != 0) return AudioResult<AudioListenerId>::failure(failures_.rateListener);
    std::lock_guard lock(mutex_);
    const AudioListenerId id = nextListener_++;
    listeners_[id] = ListenerEntry{device, &queue, std::move(onChange)};
    return id;
  }
  void removeListener(AudioListenerId id) override {
    std::lock_guard lock(mutex_);
    // Erasing an unknown id does nothing. Handlers that fire() has already posted are not taken
    // back off their queue.
    listeners_.erase(id);
  }

 private:
  friend class FakeAudioInputStream;

  struct ListenerEntry {
    std::optional<AudioDeviceId> device;  // nullopt: the default-input listener
    SerialQueue* queue;
    std::function<void()> onChange;
  };

  template <typename Matches>
  void fire(Matches matches) {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : listeners_) {
      // The handler is copied into the post while the system lock is held.
      if (matches(entry)) entry.queue->post(entry.onChange);
    }
  }

  void streamGone(FakeAudioInputStream* stream) {
    std::lock_guard lock(mutex_);
    // Removes the stream's pointer so it can never be handed out again.
    std::erase(streams_, stream);
  }
  std::function<void()> initializeHook() {
    std::lock_guard lock(mutex_);
    // Returns a copy so initialize() can call it without the lock.
    return initializeHook_;
  }

  mutable std::mutex mutex_;
  std::map<AudioDeviceId, Device> devices_;
  std::optional<AudioDeviceId> default_;
  Failures failures_;
  std::function<void()> initializeHook_;
  std::function<void()> defaultQueryHook_;
  std::vector<FakeAudioInputStream*> streams_;
  int created_ = 0;
  std::map<AudioListenerId, ListenerEntry> listeners_;
  AudioListenerId nextListener_ = 1;
};

inline FakeAudioInputStream::~FakeAudioInputStream() { system_.streamGone(this); }

inline AudioStatus FakeAudioInputStream::configure(AudioDeviceId device, double sampleRate) {
  device_ = device;
  sampleRate_ = sampleRate;
  // The device and rate are recorded even when the configure code is a failure.
  return system_.failures().configure;
}

inline AudioStatus FakeAudioInputStream::setReceiver(AudioInputReceiver* receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver;
  // The receiver is stored even when the step answers with a failure.
  return system_.failures().setReceiver;
}

inline AudioStatus FakeAudioInputStream::initialize() {
  // The hook runs before the status is returned, so a test holding it keeps initialize() from
  // answering.
  if (auto hook = system_.initializeHook()) hook();
  return system_.failures().initialize;
}

inline AudioStatus FakeAudioInputStream::start() {
  std::lock_guard lock(mutex_);
  ++starts_;
  // A failed start is counted but leaves running_ as it was, so a stream that was already running
  // keeps running.
  if (system_.failures().start != 0) return system_.failures().start;
  running_ = true;
  return 0;
}

inline AudioStatus FakeAudioInputStream::stop() {
  std::lock_guard lock(mutex_);
  ++stops_;
  // stop() always leaves the stream stopped, even when it answers with a failure code.
  running_ = false;
  return system_.failures().stop;
}

}  // namespace murmurel::testing
