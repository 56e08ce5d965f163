#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/serial_queue.h"
#include "dictation/recording_metrics.h"
#include "session/audio_capture_error.h"
#include "session/audio_input_system.h"

namespace murmurel {

class Clock;
class Logger;

enum class AudioStreamStopReason { recordingStop, cancelRecording, teardown };

// One stop of the input unit, for the log.
struct AudioStreamStopResult {
  AudioStreamStopReason reason;
  AudioStatus status = 0;
  std::int64_t stopLatencyMs = 0;
  std::optional<bool> wasRecording;
  std::optional<std::int64_t> sampleCount;

  nlohmann::json logData() const;
};

// What a stop yields: the recording, or why there is none.
using AudioCaptureResult = std::variant<RecordingMetrics, AudioCaptureError>;

// Records the default audio input, one dictation at a time, into a buffer allocated
// when the input is bound (not when a recording starts), and hands a stopped recording
// over as 16 kHz mono samples with its timings. Follows the default input device and
// its sample rate: a change while idle rebinds at once, a change during a recording
// rebinds once after it.
//
// Threads: startRecording, stopRecording and cancelRecording belong to one caller
// thread (the main actor); prepare may be awaited from any thread; binding work and
// device notifications run on the configuration queue; the stream's thread only copies
// frames into the buffer and publishes the count (release), which readers load with
// acquire. A rebind never overlaps a recording or a read of the buffer: a start that
// arrives during a rebind waits for it, and a change that arrives during a recording
// is applied after it.
class AudioCapture {
 public:
  struct Options {
    AudioInputSystem* system = nullptr;  // required; outlives the capture
    double maxDuration = 600.0;          // seconds one recording keeps
  };

  static constexpr double kTargetSampleRate = 16000.0;
  static constexpr std::int64_t kMaxRenderFrames = 4096;
  static constexpr float kSilenceThreshold = 0.0001f;
  static constexpr double kFallbackSampleRate = 48000.0;
  // A device claiming more is recorded at the fallback rate, which the sound server
  // converts to; otherwise the buffer for 600 s would run into gigabytes.
  static constexpr double kMaxDeviceSampleRate = 192000.0;

  // Logs to `logger` and stamps recordings with `wallClock`; both must outlive it.
  AudioCapture(Logger& logger, const Clock& wallClock, TaskPool& pool, Options options);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Binds the default input device, allocates the buffer for its rate and starts
  // following device changes. Does nothing when already prepared. Blocks until done;
  // throws AudioCaptureException, or CancellationError when `token` stops the wait (the
  // binding then still completes).
  void prepare(std::stop_token token);
  // Throws AudioCaptureException (notPrepared, startFailed). A call while recording
  // does nothing.
  void startRecording(double pressTimestamp);
  AudioCaptureResult stopRecording();
  void cancelRecording();
  // Stops following devices, disposes of the unit and frees the buffer. Never waits
  // for the caller's thread, so it is safe to call from the main actor at quit; on a
  // pool that takes no more work it runs on the caller's thread.
  void teardown();

  bool isRecording() const { return isRecording_.load(std::memory_order_acquire); }
  bool isPrepared() const { return isPrepared_.load(std::memory_order_acquire); }
  double deviceSampleRate() const { return deviceSampleRate_.load(std::memory_order_acquire); }
  double maxDuration() const { return maxDuration_; }
  // Samples of the current (or last) recording at the device rate. Like the copy below,
  // safe against a concurrent rebind.
  std::int64_t recordedSampleCount();
  // A copy of those samples.
  std::vector<float> copyRecordedSamples();

  // Returns once everything queued on the configuration queue so far has run.
  void drainConfigurationQueue();

  // Linear interpolation without filtering; the output has input × (to ÷ from) samples,
  // truncated.
  static std::vector<float> resample(std::span<const float> samples, double from, double to);

 private:
  // The buffer and the counters the stream's thread shares with everyone else.
  struct CaptureBuffers {
    explicit CaptureBuffers(std::int64_t capacity);
    std::unique_ptr<float[]> samples;
    const std::int64_t capacity;
    std::atomic<std::int64_t> writeIndex{0};
    std::atomic<std::int32_t> firstSampleSeen{0};
    std::atomic<std::uint64_t> firstSampleTimeBits{0};
  };

  class Receiver final : public AudioInputReceiver {
   public:
    explicit Receiver(AudioCapture& owner) : owner_(owner) {}
    void receiveFrames(const float* frames, std::size_t frameCount) noexcept override;

   private:
    AudioCapture& owner_;
  };

  struct Listener {
    AudioListenerId id;
    std::uint64_t token;
  };

  // Callers' side of the exclusion with binding work: a use of the unit or the buffer
  // waits while a (re)binding runs; binding waits until no use is under way.
  class UnitUse;
  void beginUse();
  void endUse();
  // Marks binding work as running, once no use is under way. False (nothing marked)
  // when a recording runs and `deferDuringRecording` is set.
  bool beginBinding(bool deferDuringRecording);
  void endBinding();

  void audioInputCallback(const float* frames, std::size_t frameCount) noexcept;

  // Configuration queue only.
  void prepareInputStream();
  void allocateBuffers(double sampleRate);
  void deallocateBuffers();
  void disposeStream();
  void installDeviceListeners();
  void installRateListener();
  void removeRateListener();
  void removeDeviceListeners();
  void handleDeviceChange(const std::string& reason, std::uint64_t token, bool fromRateListener);
  void rebindWhenIdle(const std::string& reason);
  void rebindLocked(const std::string& reason);
  double nominalRateOf(AudioDeviceId device);

  // Main actor; posts to the configuration queue.
  void applyPendingRebind();

  AudioStreamStopResult timedStop(AudioStreamStopReason reason, std::optional<bool> wasRecording);
  AudioCaptureResult collectRecording();
  double now() const;

  AudioInputSystem& system_;
  Logger& logger_;
  const Clock& clock_;
  const double maxDuration_;

  Receiver receiver_{*this};
  std::unique_ptr<AudioInputStream> stream_;
  std::unique_ptr<CaptureBuffers> buffers_;
  // What the stream's thread reads: the buffer while one is allocated, else null.
  std::atomic<CaptureBuffers*> liveBuffers_{nullptr};

  double pressTimestamp_ = 0;
  double startCallTimestamp_ = 0;
  double startReturnTimestamp_ = 0;

  std::atomic<bool> isRecording_{false};
  std::atomic<bool> isPrepared_{false};
  std::atomic<double> deviceSampleRate_{kFallbackSampleRate};

  // Configuration queue only.
  std::optional<AudioDeviceId> boundDeviceID_;
  std::optional<Listener> defaultDeviceListener_;
  std::optional<Listener> deviceRateListener_;
  std::uint64_t nextListenerToken_ = 1;
  bool pendingRebind_ = false;

  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool bindingBusy_ = false;
  int unitUses_ = 0;

  // Declared last: destroyed first, running what is queued while the rest still lives.
  SerialQueue configQueue_;
};

}  // namespace murmurel
