/*
 * Tests AudioCapture and its helpers against a fake input system and a fake clock supplied by
 * AudioCaptureFixture. Frames reach the capture only when a test calls deliver on the fake stream,
 * and device changes happen only when a test fires them. Assertions read the results that stop
 * returns, the capture's state and the structured log entries, which are looked up by message.
 * Configuration-queue work is made visible by draining that queue before each check, except where
 * a test holds the queue on purpose to force an interleaving.
 */
#include "session/audio_capture.h"

#include <cmath>
#include <atomic>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/audio_device_info.h"
#include "session/test_support/audio_capture_fixture.h"

namespace murmurel {
namespace {

using testing::AudioCaptureFixture;
using ::testing::ElementsAre;
using ::testing::Pointwise;

// Non-finite values that the capture must store as silence.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sample i is amplitude × sin(2π·hz·i ÷ rate), so the count equals the duration times the rate.
// For example, tone(48000, 48000.0) is one second of 440 Hz at 48 kHz.
std::vector<float> tone(std::size_t count, double rate, double hz = 440.0, float amplitude = 0.5f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

// Throws with the error's log form, so a test that expected a recording fails with the error's
// name.
const RecordingMetrics& metricsOf(const AudioCaptureResult& result) {
  if (const auto* error = std::get_if<AudioCaptureError>(&result)) {
    throw std::runtime_error("expected a recording, got " + error->caseDescription());
  }
  return std::get<RecordingMetrics>(result);
}

// Throws when the result holds a recording instead of an error.
AudioCaptureError errorOf(const AudioCaptureResult& result) {
  if (!std::holds_alternative<AudioCaptureError>(result)) throw std::runtime_error("expected an error");
  return std::get<AudioCaptureError>(result);
}

// Returns the error carried by an AudioCaptureException. Any other exception passes through, and a
// call that returns normally fails the test with "nothing was thrown".
template <typename Call>
AudioCaptureError thrownBy(Call&& call) {
  try {
    call();
  } catch (const AudioCaptureException& error) {
    return error.error();
  }
  throw std::runtime_error("nothing was thrown");
}

// --- Errors and device descriptions.

TEST(AudioCaptureErrorTest, UserTextsAndLogForms) {
  struct Case {
    AudioCaptureError error;
    const char* text;
    const char* logForm;
  };
  // Each status-carrying kind shows its status in both the user text and the log form, while the
  // other kinds show none.
  const Case cases[] = {
      {AudioCaptureError::instanceCreationFailed(-3), "Failed to create audio unit instance: -3",
       "instanceCreationFailed(-3)"},
      {AudioCaptureError::setFormatFailed(8), "Failed to set stream format: 8", "setFormatFailed(8)"},
      {AudioCaptureError::setCallbackFailed(1), "Failed to set input callback: 1", "setCallbackFailed(1)"},
      {AudioCaptureError::initializeFailed(-10867), "Failed to initialize audio unit: -10867",
       "initializeFailed(-10867)"},
      {AudioCaptureError::startFailed(17), "Failed to start audio unit: 17", "startFailed(17)"},
      {AudioCaptureError::notPrepared(), "AudioUnit not prepared - call prepare() first", "notPrepared"},
      {AudioCaptureError::componentNotFound(), "Audio component not found", "componentNotFound"},
      {AudioCaptureError::noAudioCaptured(), "No audio captured \u2014 try holding the hotkey longer",
       "noAudioCaptured"},
      {AudioCaptureError::audioTooQuiet(), "Audio too quiet \u2014 check your microphone connection",
       "audioTooQuiet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_EQ(c.error.caseDescription(), c.logForm);
    // what() must equal the user text built with the default hold key.
    EXPECT_STREQ(AudioCaptureException(c.error).what(), c.text);
  }
  // Only the "hold longer" text substitutes the caller's key name.
  EXPECT_EQ(AudioCaptureError::noAudioCaptured().errorDescription("Ctrl"),
            "No audio captured \u2014 try holding Ctrl longer");
}

TEST(AudioDeviceInfoTest, TransportTexts) {
  using T = AudioTransportType;
  const std::pair<T, const char*> cases[] = {{T::unknown, "unknown"},     {T::builtIn, "builtin"},
                                             {T::usb, "usb"},             {T::bluetooth, "bluetooth"},
                                             {T::airPlay, "airplay"},     {T::virtualDevice, "virtual"},
                                             {T::other, "other"}};
  for (const auto& [transport, text] : cases) EXPECT_EQ(AudioDeviceInfo::transportString(transport), text);
}

// Info compares as {transport, name}. With no default device both fields read "unknown", and a
// device without a name reports its transport with the name "unknown".
TEST(AudioDeviceInfoTest, DescribesTheDefaultInputOrUnknown) {
  testing::FakeAudioInputSystem system;
  EXPECT_EQ(AudioDeviceInfo::currentDefaultInput(system), (AudioDeviceInfo::Info{"unknown", "unknown"}));
  system.addDevice(3, {48000.0, std::nullopt, AudioTransportType::bluetooth});
  system.setDefault(3);
  EXPECT_EQ(AudioDeviceInfo::currentDefaultInput(system), (AudioDeviceInfo::Info{"bluetooth", "unknown"}));
  system.addDevice(4, {16000.0, "USB Headset", AudioTransportType::usb});
  system.setDefault(4);
  EXPECT_EQ(AudioDeviceInfo::currentDefaultInput(system), (AudioDeviceInfo::Info{"usb", "USB Headset"}));
}

// --- Resampling.

TEST(AudioCaptureResampleTest, FortyEightKilohertzKeepsEveryThirdSample) {
  // At a ratio of exactly 3, output i falls on input 3i with no fractional part, so each value
  // equals an input sample within float rounding.
  const std::vector<float> input = tone(48000, 48000.0);
  const std::vector<float> output = AudioCapture::resample(input, 48000.0, 16000.0);
  ASSERT_EQ(output.size(), 16000u);
  for (std::size_t i = 0; i < output.size(); ++i) ASSERT_NEAR(output[i], input[3 * i], 1e-6) << i;
}

TEST(AudioCaptureResampleTest, CountsAndInterpolatedValues) {
  struct Case {
    std::vector<float> input;
    double from;
    double to;
    std::vector<float> expected;
  };
  // 1→2 Hz gives 2 × 2 = 4 outputs at input positions 0, 0.5, 1 and 1.5, and position 1.5 lies
  // past the last sample, so it holds 1. 4→3 Hz gives 4 × 3/4 = 3 outputs at positions 0, 4/3 and
  // 8/3. Position 4/3 lies a third of the way from 1 to 0 and gives 2/3. Position 8/3 lies two
  // thirds of the way from 0 to −1 and gives −2/3.
  const Case cases[] = {
      // Upsampling shows the interpolation and the last sample held.
      {{0.0f, 1.0f}, 1.0, 2.0, {0.0f, 0.5f, 1.0f, 1.0f}},
      {{0.0f, 1.0f, 0.0f, -1.0f}, 4.0, 3.0, {0.0f, 2.0f / 3.0f, -2.0f / 3.0f}},
      {{}, 48000.0, 16000.0, {}},
      // Fewer than one output sample, or a rate that is no rate: nothing.
      {{0.5f, 0.5f}, 48000.0, 16000.0, {}},
      {{0.5f, 0.5f}, 0.0, 16000.0, {}},
      {{0.5f, 0.5f}, std::numeric_limits<double>::quiet_NaN(), 16000.0, {}},
  };
  for (const Case& c : cases) {
    // Two samples from 48 kHz to 16 kHz are 2 × 1/3 outputs, which truncates to none. A source
    // rate of 0 or NaN also yields an empty output rather than a division result.
    EXPECT_THAT(AudioCapture::resample(c.input, c.from, c.to), Pointwise(::testing::FloatNear(1e-6f), c.expected))
        << c.from << " -> " << c.to;
  }
  // 44100 × 16000 ÷ 44100 gives exactly 16000 samples, even though the ratio is not a whole
  // number.
  EXPECT_EQ(AudioCapture::resample(tone(44100, 44100.0), 44100.0, 16000.0).size(), 16000u);
}

// --- Preparing.

class AudioCapturePrepareTest : public AudioCaptureFixture {};

TEST_F(AudioCapturePrepareTest, BindsTheDefaultDeviceAtItsRateAndLogsIt) {
  AudioCapture& capture = prepared();
  EXPECT_TRUE(capture.isPrepared());
  EXPECT_FALSE(capture.isRecording());
  EXPECT_EQ(capture.deviceSampleRate(), 48000.0);
  EXPECT_EQ(stream().device(), kBuiltIn);
  EXPECT_EQ(stream().sampleRate(), 48000.0);
  // One listener follows the default device and one follows the bound device's rate.
  EXPECT_EQ(system_.listenerCount(), 2u);  // the default device and the bound device's rate

  auto building = entriesNamed("Building HAL input unit");
  ASSERT_EQ(building.size(), 1u);
  EXPECT_EQ(building[0]["lvl"], "debug");
  EXPECT_EQ(building[0]["cmp"], "audio");
  EXPECT_EQ(building[0]["device_id"], kBuiltIn);
  EXPECT_EQ(building[0]["device_sample_rate"], 48000.0);
  auto allocated = entriesNamed("Capture buffers allocated");
  ASSERT_EQ(allocated.size(), 1u);
  // The buffer is sized at bind time: 48000 Hz × 600 s = 28,800,000 samples.
  EXPECT_EQ(allocated[0]["capacity_samples"], 28800000);
  EXPECT_EQ(allocated[0]["max_seconds"], 600.0);
  auto ready = entriesNamed("AudioUnit pre-warmed and ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["lvl"], "info");
  EXPECT_EQ(ready[0]["device_transport"], "builtin");
  EXPECT_EQ(ready[0]["device_name"], "Built-in Microphone");
  EXPECT_EQ(ready[0]["device_sample_rate"], 48000.0);
  EXPECT_EQ(ready[0]["unit"], "hal_input");
}

TEST_F(AudioCapturePrepareTest, ARateThatCannotBeUsedFallsBackTo48Kilohertz) {
  // Positive finite rates up to the cap are used as reported, fractional ones included. Zero,
  // negative, missing, NaN, infinite and above-cap rates all fall back to 48 kHz.
  const std::pair<std::optional<double>, double> cases[] = {
      {44100.0, 44100.0},
      {16000.5, 16000.5},
      {0.0, 48000.0},
      {-8000.0, 48000.0},
      {std::nullopt, 48000.0},
      {std::numeric_limits<double>::quiet_NaN(), 48000.0},
      {std::numeric_limits<double>::infinity(), 48000.0},
      // Would need gigabytes for 600 s; the server converts to the fallback instead.
      {1e9, 48000.0},
  };
  for (const auto& [reported, used] : cases) {
    system_.setSampleRate(kBuiltIn, reported);
    // The capture is destroyed so that each case prepares from scratch against the newly reported
    // rate.
    capture_.reset();
    AudioCapture& capture = prepared();
    EXPECT_EQ(capture.deviceSampleRate(), used) << reported.value_or(-1);
    EXPECT_EQ(stream().sampleRate(), used);
  }
}

TEST_F(AudioCapturePrepareTest, ASecondPrepareWhilePreparedChangesNothing) {
  AudioCapture& capture = prepared();
  // An already prepared capture returns at once, so no second unit, log entry or listener appears.
  capture.prepare({});
  EXPECT_EQ(system_.streamsCreated(), 1);
  EXPECT_EQ(count("Building HAL input unit"), 1u);
  EXPECT_EQ(system_.listenerCount(), 2u);
}

TEST_F(AudioCapturePrepareTest, EachFailingStepGivesItsErrorAndLeavesTheCaptureUnprepared) {
  using Failures = testing::FakeAudioInputSystem::Failures;
  struct Case {
    const char* name;
    std::function<void(testing::FakeAudioInputSystem&)> arrange;
    AudioCaptureError error;
    const char* message;
    std::optional<AudioStatus> loggedStatus;
  };
  const Case cases[] = {
      {"no default device", [](auto& s) { s.setDefault(std::nullopt); }, AudioCaptureError::componentNotFound(),
       "No default input device", std::nullopt},
      {"no component", [](auto& s) { s.failures().component = false; }, AudioCaptureError::componentNotFound(),
       "HAL output component not found", std::nullopt},
      {"instance", [](auto& s) { s.failures().create = 6; }, AudioCaptureError::instanceCreationFailed(6),
       "AudioUnit instance creation failed", 6},
      {"format", [](auto& s) { s.failures().configure = 3; }, AudioCaptureError::setFormatFailed(3),
       "Failed to set input stream format", 3},
      {"callback", [](auto& s) { s.failures().setReceiver = 2; }, AudioCaptureError::setCallbackFailed(2),
       "Failed to set input callback", 2},
      {"initialise", [](auto& s) { s.failures().initialize = 5; }, AudioCaptureError::initializeFailed(5),
       "Failed to initialize AudioUnit", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures and the default device are reset before each case, so only the step that case
    // arranges can fail.
    system_.failures() = Failures{};
    system_.setDefault(kBuiltIn);
    capture_.reset();
    c.arrange(system_);
    EXPECT_EQ(thrownBy([&] { capture().prepare({}); }), c.error);
    EXPECT_FALSE(capture().isPrepared());
    // A failed prepare leaves no listeners behind, and the next start still reports notPrepared.
    EXPECT_EQ(system_.listenerCount(), 0u);
    auto entries = entriesNamed(c.message);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["lvl"], "error");
    if (c.loggedStatus) {
      EXPECT_EQ(entries.back()["osStatus"], *c.loggedStatus);
    }
    EXPECT_EQ(thrownBy([&] { capture().startRecording(1.0); }), AudioCaptureError::notPrepared());
  }
}

// --- Recording.

class AudioCaptureRecordingTest : public AudioCaptureFixture {};

TEST_F(AudioCaptureRecordingTest, DeliversTheRecordingAt16KilohertzWithItsTimings) {
  AudioCapture& capture = prepared();
  // The press lies 0.25 s before the start, so the metrics carry it unchanged rather than the time
  // of the call.
  const double press = absolute(clock_.now()) - 0.25;
  capture.startRecording(press);
  EXPECT_TRUE(capture.isRecording());
  const double started = absolute(clock_.now());

  // The fake clock moves only when a test advances it. The start's call and return therefore share
  // one time, and its logged duration is 0. The first-sample time is the time at the first
  // delivery, 30 ms later.
  clock_.advance(std::chrono::milliseconds(30));
  const double firstSample = absolute(clock_.now());
  // Pieces of any size: one far above the 4096-frame slice is taken whole.
  const std::vector<float> fed = tone(48000, 48000.0);
  // The deliveries total 10000 + 4096 + 33904 = 48000 samples. Each piece is kept whole, including
  // the pieces larger than kMaxRenderFrames.
  stream().deliver(std::span(fed).first(10000));
  clock_.advance(std::chrono::milliseconds(30));
  stream().deliver(std::span(fed).subspan(10000, 4096));
  stream().deliver(std::span(fed).subspan(14096));
  // The count is in device-rate samples. Conversion to 16 kHz happens only at stop, which turns
  // 48000 into 16000.
  EXPECT_EQ(capture.recordedSampleCount(), 48000);

  const RecordingMetrics metrics = metricsOf(capture.stopRecording());
  EXPECT_FALSE(capture.isRecording());
  EXPECT_FALSE(stream().running());
  EXPECT_THAT(metrics.samples, Pointwise(::testing::FloatEq(), AudioCapture::resample(fed, 48000.0, 16000.0)));
  EXPECT_EQ(metrics.samples.size(), 16000u);
  EXPECT_EQ(metrics.pressTimestamp, press);
  EXPECT_EQ(metrics.startCallTimestamp, started);
  EXPECT_EQ(metrics.startReturnTimestamp, started);
  EXPECT_EQ(metrics.firstSampleTimestamp, firstSample);
  EXPECT_EQ(metrics.deviceTransport, "builtin");
  EXPECT_EQ(metrics.deviceName, "Built-in Microphone");

  auto started_ = entriesNamed("Recording started");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0]["lvl"], "info");
  EXPECT_EQ(started_[0]["sampleRate"], 48000.0);
  EXPECT_EQ(started_[0]["ioctl_ms"], 0);
  auto stopped = entriesNamed("AudioUnit stop completed");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["lvl"], "debug");
  EXPECT_EQ(stopped[0]["reason"], "recording_stop");
  EXPECT_EQ(stopped[0]["stop_succeeded"], true);
  EXPECT_EQ(stopped[0]["was_recording"], true);
  EXPECT_EQ(stopped[0]["sample_count"], 48000);
  // The clock does not move inside stop either, hence a latency of 0.
  EXPECT_EQ(stopped[0]["stop_latency_ms"], 0);
  EXPECT_EQ(count("First-sample timestamp never captured"), 0u);
}

TEST_F(AudioCaptureRecordingTest, ANewRecordingStartsFromAnEmptyBuffer) {
  AudioCapture& capture = prepared();
  capture.startRecording(1.0);
  stream().deliver(tone(9000, 48000.0));
  ASSERT_TRUE(std::holds_alternative<RecordingMetrics>(capture.stopRecording()));
  // Each start resets the write index, so the 9000 samples from the first recording do not show
  // through. The 3000 new samples at 48 kHz become 1000 at 16 kHz.
  capture.startRecording(2.0);
  const std::vector<float> second = tone(3000, 48000.0, 1000.0);
  stream().deliver(second);
  EXPECT_EQ(capture.copyRecordedSamples(), second);
  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 1000u);
}

TEST_F(AudioCaptureRecordingTest, StartingWhileRecordingChangesNothing) {
  AudioCapture& capture = prepared();
  capture.startRecording(10.0);
  // A start while recording is ignored. The unit starts once, and the first press time is kept.
  capture.startRecording(20.0);
  EXPECT_EQ(stream().startCount(), 1);
  stream().deliver(tone(4800, 48000.0));
  EXPECT_EQ(metricsOf(capture.stopRecording()).pressTimestamp, 10.0);
  EXPECT_EQ(count("Recording started"), 1u);
}

TEST_F(AudioCaptureRecordingTest, StartBeforePrepareAndStopWithoutRecordingAreNotPrepared) {
  EXPECT_EQ(thrownBy([&] { capture().startRecording(1.0); }), AudioCaptureError::notPrepared());
  // A stop without a running recording reports notPrepared, both before and after prepare, and
  // never stops the unit.
  EXPECT_EQ(errorOf(capture().stopRecording()), AudioCaptureError::notPrepared());

  AudioCapture& capture = prepared();
  EXPECT_EQ(errorOf(capture.stopRecording()), AudioCaptureError::notPrepared());
  EXPECT_EQ(stream().stopCount(), 0);  // nothing was stopped
}

TEST_F(AudioCaptureRecordingTest, EmptyQuietAndAudibleRecordings) {
  struct Case {
    const char* name;
    std::vector<float> fed;
    std::optional<AudioCaptureError> error;
  };
  // The level threshold is 0.0001, so 0.00009 counts as too quiet and 0.00011 as audible.
  // Non-finite input is stored as zeros and so is too quiet, and no delivery at all counts as
  // nothing captured. An audible case of 4800 samples at 48 kHz gives 1600 samples at 16 kHz.
  const Case cases[] = {
      {"no callback", {}, AudioCaptureError::noAudioCaptured()},
      {"digital silence", std::vector<float>(4800, 0.0f), AudioCaptureError::audioTooQuiet()},
      {"level 0.00009", std::vector<float>(4800, 0.00009f), AudioCaptureError::audioTooQuiet()},
      {"only non-finite samples", {kNaN, kInf, -kInf, kNaN}, AudioCaptureError::audioTooQuiet()},
      {"level 0.00011", std::vector<float>(4800, 0.00011f), std::nullopt},
  };
  AudioCapture& capture = prepared();
  // One capture serves every case, which also checks that each stop, including one that ends in an
  // error, returns it to idle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.startRecording(1.0);
    if (!c.fed.empty()) stream().deliver(c.fed);
    const AudioCaptureResult result = capture.stopRecording();
    EXPECT_FALSE(capture.isRecording());
    if (c.error) {
      EXPECT_EQ(errorOf(result), *c.error);
    } else {
      EXPECT_EQ(metricsOf(result).samples.size(), 1600u);
    }
  }
  // An empty recording is reported before any look at the first-sample time.
  EXPECT_EQ(count("First-sample timestamp never captured"), 0u);
}

TEST_F(AudioCaptureRecordingTest, NonFiniteSamplesBecomeSilenceAndTheRestIsKept) {
  AudioCapture& capture = prepared();
  capture.startRecording(1.0);
  // Each non-finite sample becomes 0 in its own place, and the finite samples around it keep their
  // order.
  stream().deliver(std::vector<float>{0.5f, kNaN, -0.25f, kInf, -kInf, 0.125f});
  EXPECT_THAT(capture.copyRecordedSamples(), ElementsAre(0.5f, 0.0f, -0.25f, 0.0f, 0.0f, 0.125f));
}

TEST_F(AudioCaptureRecordingTest, TheCapKeepsExactlyTheFirstMaxDuration) {
  // With a cap of 0.25 s, 0.25 × 48000 = 12000 samples fit. After 5000 + 5000 samples the third
  // piece fits only 2000, and the last piece is dropped entirely.
  AudioCapture& capture = prepared(0.25);  // 12,000 samples at 48 kHz
  const std::vector<float> fed = tone(15000, 48000.0);
  capture.startRecording(1.0);
  stream().deliver(std::span(fed).first(5000));
  stream().deliver(std::span(fed).subspan(5000, 5000));
  stream().deliver(std::span(fed).subspan(10000));  // only 2,000 of these fit
  stream().deliver(std::span(fed).first(100));      // nothing fits any more
  EXPECT_EQ(capture.recordedSampleCount(), 12000);
  const RecordingMetrics metrics = metricsOf(capture.stopRecording());
  const std::vector<float> kept(fed.begin(), fed.begin() + 12000);
  EXPECT_THAT(metrics.samples, Pointwise(::testing::FloatEq(), AudioCapture::resample(kept, 48000.0, 16000.0)));
  EXPECT_EQ(metrics.samples.size(), 4000u);
}

TEST_F(AudioCaptureRecordingTest, NoConversionWithinOneHertzOf16Kilohertz) {
  // Rates within 1 Hz of 16 kHz are passed through unconverted. That is why 16000 samples at
  // 16000.5 Hz come back as the same 16000, while at 16001.5 Hz they are converted: 16000 × 16000
  // ÷ 16001.5 is about 15998.5, truncated to 15998.
  const std::pair<double, std::size_t> cases[] = {{16000.0, 16000}, {16000.5, 16000}, {16001.5, 15998}};
  for (const auto& [rate, expected] : cases) {
    system_.setSampleRate(kBuiltIn, rate);
    capture_.reset();
    AudioCapture& capture = prepared();
    capture.startRecording(1.0);
    const std::vector<float> fed = tone(16000, rate);
    stream().deliver(fed);
    const RecordingMetrics metrics = metricsOf(capture.stopRecording());
    EXPECT_EQ(metrics.samples.size(), expected) << rate;
    if (expected == 16000) {
      EXPECT_EQ(metrics.samples, fed);
    }
  }
}

TEST_F(AudioCaptureRecordingTest, TheOutputNeverExceedsMaxDurationAt16Kilohertz) {
  // Unconverted at 16,001 Hz, so the buffer holds 32,002 samples for 2 s.
  system_.setSampleRate(kBuiltIn, 16001.0);
  AudioCapture& capture = prepared(2.0);
  capture.startRecording(1.0);
  stream().deliver(tone(33000, 16001.0));
  EXPECT_EQ(capture.recordedSampleCount(), 32002);
  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 32000u);
}

TEST_F(AudioCaptureRecordingTest, AFailedStartLeavesTheCaptureIdle) {
  AudioCapture& capture = prepared();
  // The failing start throws startFailed, logs its status and leaves the capture idle. Once the
  // failure is cleared, the next start succeeds with no further preparing.
  system_.failures().start = 17;
  EXPECT_EQ(thrownBy([&] { capture.startRecording(1.0); }), AudioCaptureError::startFailed(17));
  EXPECT_FALSE(capture.isRecording());
  auto entries = entriesNamed("Failed to start AudioUnit");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["osStatus"], 17);
  system_.failures().start = 0;
  capture.startRecording(2.0);
  EXPECT_TRUE(capture.isRecording());
}

TEST_F(AudioCaptureRecordingTest, AFailedStopIsLoggedAndTheSamplesStillReturned) {
  AudioCapture& capture = prepared();
  capture.startRecording(1.0);
  stream().deliver(tone(4800, 48000.0));
  // A failed stop of the unit is logged as an error but does not cost the recording: all 4800
  // samples are still counted and converted.
  system_.failures().stop = 9;
  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 1600u);
  auto entries = entriesNamed("AudioUnit stop failed");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["lvl"], "error");
  EXPECT_EQ(entries[0]["osStatus"], 9);
  EXPECT_EQ(entries[0]["stop_succeeded"], false);
  EXPECT_EQ(entries[0]["sample_count"], 4800);
}

TEST_F(AudioCaptureRecordingTest, CancelStopsTheUnitEvenWhenIdle) {
  AudioCapture& capture = prepared();
  // cancel stops the unit even when idle and logs was_recording false. After a cancel there is
  // nothing left for stop to return.
  capture.cancelRecording();
  EXPECT_EQ(stream().stopCount(), 1);
  capture.startRecording(1.0);
  stream().deliver(tone(4800, 48000.0));
  capture.cancelRecording();
  EXPECT_FALSE(capture.isRecording());
  EXPECT_EQ(errorOf(capture.stopRecording()), AudioCaptureError::notPrepared());

  auto stops = entriesNamed("AudioUnit stop completed");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0]["reason"], "cancel_recording");
  EXPECT_EQ(stops[0]["was_recording"], false);
  EXPECT_EQ(stops[1]["was_recording"], true);
  EXPECT_EQ(stops[1]["sample_count"], 4800);
}

TEST_F(AudioCaptureRecordingTest, TeardownDisposesOfEverythingEvenDuringARecording) {
  AudioCapture& capture = prepared();
  capture.startRecording(1.0);
  // teardown during a recording stops the unit with reason teardown and leaves out was_recording.
  // It removes the stream and every listener, and leaves the capture unprepared but able to be
  // prepared again.
  capture.teardown();
  EXPECT_FALSE(capture.isPrepared());
  EXPECT_FALSE(capture.isRecording());
  EXPECT_EQ(system_.liveStream(), nullptr);
  EXPECT_EQ(system_.listenerCount(), 0u);
  EXPECT_EQ(errorOf(capture.stopRecording()), AudioCaptureError::notPrepared());
  EXPECT_EQ(thrownBy([&] { capture.startRecording(2.0); }), AudioCaptureError::notPrepared());
  auto stops = entriesNamed("AudioUnit stop completed");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["reason"], "teardown");
  EXPECT_FALSE(stops[0].contains("was_recording"));
  EXPECT_EQ(count("AudioUnit torn down"), 1u);

  // And a capture that was torn down can be prepared again.
  capture.prepare({});
  EXPECT_TRUE(capture.isPrepared());
}

TEST_F(AudioCaptureRecordingTest, DestroyingTheCaptureTearsItDown) {
  prepared();
  capture_.reset();
  EXPECT_EQ(system_.liveStream(), nullptr);
  EXPECT_EQ(system_.listenerCount(), 0u);
}

// The quit's teardown and the destructor never throw for want of a pool: on one that
// takes no more work (the end of the process) they still stop the stream, here.
TEST_F(AudioCaptureRecordingTest, OnAPoolThatTakesNoMoreWorkTheStreamIsStillTornDown) {
  // The pool is shut down before teardown or destruction, so neither can hand its work to the
  // pool. The stream and listeners must still be gone in both orders.
  for (const bool tearDownFirst : {true, false}) {
    SCOPED_TRACE(tearDownFirst ? "teardown, then the destructor" : "the destructor alone");
    TaskPool pool;
    auto capture = std::make_unique<AudioCapture>(logger_, clock_, pool, AudioCapture::Options{&system_, 600.0});
    capture->prepare({});
    capture->startRecording(1.0);
    ASSERT_NE(system_.liveStream(), nullptr);
    pool.shutdown();
    if (tearDownFirst) {
      capture->teardown();
      EXPECT_FALSE(capture->isPrepared());
      EXPECT_EQ(system_.liveStream(), nullptr);
    }
    capture.reset();
    EXPECT_EQ(system_.liveStream(), nullptr);
    EXPECT_EQ(system_.listenerCount(), 0u);
  }
}

// --- Following the default input device.

class AudioCaptureBindingTest : public AudioCaptureFixture {
 protected:
  // Added as a second device at 44.1 kHz but not made the default, so a capture first binds the
  // built-in device.
  static constexpr AudioDeviceId kHeadset = 9;

  AudioCaptureBindingTest() {
    system_.addDevice(kHeadset, {44100.0, "USB Headset", AudioTransportType::usb});
  }

  // Draining after firing makes the rebind, or its deferral, complete before the test goes on.
  void switchToHeadset() {
    system_.setDefault(kHeadset);
    system_.fireDefaultInputChanged();
    capture_->drainConfigurationQueue();
  }
};

TEST_F(AudioCaptureBindingTest, ANotificationThatChangesNothingIsIgnored) {
  prepared();
  // Both notifications find the same device at the same rate, so each is logged at debug level and
  // no unit is rebuilt.
  system_.fireDefaultInputChanged();
  system_.fireSampleRateChanged(kBuiltIn);
  auto ignored = entriesNamed("Device change ignored, binding unchanged");
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0]["lvl"], "debug");
  EXPECT_EQ(ignored[0]["reason"], "default_input_changed");
  EXPECT_EQ(ignored[1]["reason"], "device_sample_rate_changed");
  EXPECT_EQ(system_.streamsCreated(), 1);
}

TEST_F(AudioCaptureBindingTest, WhileIdleANewDefaultDeviceIsBoundAtOnce) {
  AudioCapture& capture = prepared();
  switchToHeadset();
  EXPECT_EQ(capture.deviceSampleRate(), 44100.0);
  EXPECT_EQ(stream().device(), kHeadset);
  EXPECT_TRUE(capture.isPrepared());

  auto rebinding = entriesNamed("Rebinding capture to new input device");
  ASSERT_EQ(rebinding.size(), 1u);
  EXPECT_EQ(rebinding[0]["reason"], "default_input_changed");
  EXPECT_EQ(rebinding[0]["previous_device_id"], kBuiltIn);
  EXPECT_EQ(rebinding[0]["previous_sample_rate"], 48000.0);
  auto rebound = entriesNamed("Capture rebound");
  ASSERT_EQ(rebound.size(), 1u);
  EXPECT_EQ(rebound[0]["device_name"], "USB Headset");
  EXPECT_EQ(rebound[0]["device_transport"], "usb");
  EXPECT_EQ(rebound[0]["sample_rate"], 44100.0);
  // Rebinding reallocates the buffer for the new rate: 44100 × 600 = 26,460,000 samples.
  EXPECT_EQ(entriesNamed("Capture buffers allocated").back()["capacity_samples"], 26460000);
  // The old device's rate listener went with the old binding.
  EXPECT_EQ(system_.listenerCount(), 2u);

  capture.startRecording(1.0);
  stream().deliver(tone(44100, 44100.0));
  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 16000u);
}

TEST_F(AudioCaptureBindingTest, ARateChangeOfTheBoundDeviceRebuildsTheUnit) {
  AudioCapture& capture = prepared();
  system_.setSampleRate(kBuiltIn, 96000.0);
  system_.fireSampleRateChanged(kBuiltIn);
  capture.drainConfigurationQueue();
  EXPECT_EQ(capture.deviceSampleRate(), 96000.0);
  EXPECT_EQ(stream().sampleRate(), 96000.0);
  EXPECT_EQ(entriesNamed("Rebinding capture to new input device").at(0)["reason"], "device_sample_rate_changed");
  // The unit is rebuilt at the new rate, with a buffer of 96000 × 600 = 57,600,000 samples.
  EXPECT_EQ(entriesNamed("Capture buffers allocated").back()["capacity_samples"], 57600000);
}

TEST_F(AudioCaptureBindingTest, ARateChangeDuringARecordingIsAppliedAfterIt) {
  AudioCapture& capture = prepared();
  capture.startRecording(1.0);
  system_.setSampleRate(kBuiltIn, 96000.0);
  system_.fireSampleRateChanged(kBuiltIn);
  capture.drainConfigurationQueue();
  EXPECT_EQ(entriesNamed("Input device changed during recording, rebind deferred").at(0)["reason"],
            "device_sample_rate_changed");
  // What was recorded at the old rate is converted from the old rate.
  stream().deliver(tone(4800, 48000.0));
  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 1600u);
  capture.drainConfigurationQueue();
  EXPECT_EQ(capture.deviceSampleRate(), 96000.0);
  EXPECT_EQ(count("Rebinding capture to new input device"), 1u);
}

TEST_F(AudioCaptureBindingTest, ChangesDuringARecordingLeadToExactlyOneRebindAfterIt) {
  struct Case {
    const char* name;
    std::vector<float> fed;
    bool cancel;
  };
  // Whether the stop ends in a recording, in audioTooQuiet or in noAudioCaptured, or the recording
  // is cancelled, the deferred rebind must follow exactly once.
  const Case cases[] = {
      {"audible", tone(4800, 48000.0), false},
      {"silent", std::vector<float>(4800, 0.0f), false},
      {"empty", {}, false},
      {"cancelled", tone(4800, 48000.0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_.setDefault(kBuiltIn);
    capture_.reset();
    AudioCapture& capture = prepared();
    const std::size_t rebindsBefore = count("Rebinding capture to new input device");

    const std::size_t deferralsBefore = count("Input device changed during recording, rebind deferred");

    capture.startRecording(1.0);
    testing::FakeAudioInputStream& recording = stream();
    switchToHeadset();
    // The second change during the recording is deferred too, but both deferrals share one pending
    // flag, and the rebind that follows clears it.
    system_.fireDefaultInputChanged();  // a second change during the same recording
    capture.drainConfigurationQueue();
    EXPECT_EQ(count("Input device changed during recording, rebind deferred"), deferralsBefore + 2);
    EXPECT_EQ(count("Rebinding capture to new input device"), rebindsBefore);
    // The recording goes on with the device it started on.
    EXPECT_EQ(&stream(), &recording);
    if (!c.fed.empty()) recording.deliver(c.fed);
    if (c.cancel) {
      capture.cancelRecording();
    } else {
      capture.stopRecording();
    }
    capture.drainConfigurationQueue();
    auto rebinding = entriesNamed("Rebinding capture to new input device");
    ASSERT_EQ(rebinding.size(), rebindsBefore + 1);
    EXPECT_EQ(rebinding.back()["reason"], "deferred_after_recording");
    EXPECT_EQ(capture.deviceSampleRate(), 44100.0);
  }
}

TEST_F(AudioCaptureBindingTest, LosingTheLastDeviceMakesTheCaptureUnavailableUntilOneComesBack) {
  AudioCapture& capture = prepared();
  // With no device left, the rebind fails with componentNotFound and the capture becomes
  // unprepared. The default-device listener is kept, so it can still react later.
  system_.removeDevice(kBuiltIn);
  system_.fireDefaultInputChanged();
  capture.drainConfigurationQueue();
  auto failed = entriesNamed("Rebind failed, capture unavailable");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lvl"], "error");
  EXPECT_EQ(failed[0]["reason"], "default_input_changed");
  EXPECT_EQ(failed[0]["error"], "componentNotFound");
  EXPECT_FALSE(capture.isPrepared());
  EXPECT_EQ(thrownBy([&] { capture.startRecording(1.0); }), AudioCaptureError::notPrepared());

  // The default-device listener stays, so a device that comes back is bound again,
  // and the capture can be used once more.
  switchToHeadset();
  EXPECT_TRUE(capture.isPrepared());
  // The failed rebind had cleared the bound device, so the next rebind logs −1 as the previous id.
  EXPECT_EQ(entriesNamed("Rebinding capture to new input device").back()["previous_device_id"], -1);
  capture.startRecording(2.0);
  // 4410 samples at 44.1 kHz give 1600 at 16 kHz.
  stream().deliver(tone(4410, 44100.0));
  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 1600u);
}

TEST_F(AudioCaptureBindingTest, ARebindThatFailsMidwayNamesTheCaseAndStatus) {
  AudioCapture& capture = prepared();
  system_.failures().initialize = 9;
  switchToHeadset();
  // The logged error uses the log form, with the kind's name and its status.
  EXPECT_EQ(entriesNamed("Rebind failed, capture unavailable").at(0)["error"], "initializeFailed(9)");
  EXPECT_FALSE(capture.isPrepared());
}

TEST_F(AudioCaptureBindingTest, AStartDuringARebindWaitsAndRecordsFromTheNewDevice) {
  AudioCapture& capture = prepared();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook blocks the rebind on the configuration queue while it builds the new unit, so the
  // start below arrives mid-rebind.
  system_.setInitializeHook([&entered, released] {
    entered.set_value();
    released.wait();
  });
  system_.setDefault(kHeadset);
  system_.fireDefaultInputChanged();
  entered.get_future().wait();  // the rebind is under way, midway through the new unit

  // The start runs on another thread, because it blocks until the rebind ends. Afterwards it
  // records from the new headset unit, not the old one.
  auto start = std::async(std::launch::async, [&] { capture.startRecording(1.0); });
  release.set_value();
  start.get();
  system_.setInitializeHook({});
  EXPECT_EQ(stream().device(), kHeadset);
  EXPECT_TRUE(stream().running());
  stream().deliver(tone(4410, 44100.0));
  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 1600u);
}

TEST_F(AudioCaptureBindingTest, ADeferredRebindWaitsForARecordingThatStartedBeforeItRan) {
  AudioCapture& capture = prepared();
  capture.startRecording(1.0);
  switchToHeadset();  // deferred

  // Hold the configuration queue in the handling of a notification, so that the
  // deferred rebind of the stop below queues up behind it.
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> held{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first default-device query from a thread other than the test's blocks. That holds the
  // configuration queue inside the rate notification's handling, while queries made from the test
  // thread pass straight through.
  system_.setDefaultQueryHook([&, released] {
    if (std::this_thread::get_id() == testThread || held.exchange(true)) return;
    entered.set_value();
    released.wait();
  });
  system_.fireSampleRateChanged(kBuiltIn);
  entered.get_future().wait();

  // This stop queues the deferred rebind behind the held notification, and the new start runs
  // before either of them.
  capture.stopRecording();
  capture.startRecording(2.0);  // a new recording, before the deferred rebind ran
  release.set_value();
  capture.drainConfigurationQueue();
  system_.setDefaultQueryHook({});
  // When released, the held notification finds a recording running and defers again. The queued
  // rebind from the first stop also finds one and returns, so the second recording keeps the
  // built-in device and its buffer.
  EXPECT_EQ(count("Rebinding capture to new input device"), 0u);
  EXPECT_EQ(stream().device(), kBuiltIn);
  const std::vector<float> fed = tone(4800, 48000.0);
  stream().deliver(fed);
  EXPECT_EQ(capture.copyRecordedSamples(), fed);

  EXPECT_EQ(metricsOf(capture.stopRecording()).samples.size(), 1600u);
  // Only the stop of the second recording leads to the rebind, and it happens once.
  capture.drainConfigurationQueue();
  auto rebinding = entriesNamed("Rebinding capture to new input device");
  ASSERT_EQ(rebinding.size(), 1u);
  EXPECT_EQ(rebinding[0]["reason"], "deferred_after_recording");
  EXPECT_EQ(capture.deviceSampleRate(), 44100.0);
}

TEST_F(AudioCaptureBindingTest, ListenersThatCannotBeRegisteredAreWarnedAbout) {
  // Listener registration failures are logged as warnings with their status, but they do not stop
  // the capture from being prepared.
  system_.failures().defaultListener = 4;
  system_.failures().rateListener = 5;
  AudioCapture& capture = prepared();
  EXPECT_TRUE(capture.isPrepared());
  auto defaultWarning = entriesNamed("Failed to observe default input device");
  ASSERT_EQ(defaultWarning.size(), 1u);
  EXPECT_EQ(defaultWarning[0]["lvl"], "warn");
  EXPECT_EQ(defaultWarning[0]["status"], 4);
  auto rateWarning = entriesNamed("Failed to observe device sample rate");
  ASSERT_EQ(rateWarning.size(), 1u);
  EXPECT_EQ(rateWarning[0]["status"], 5);
  EXPECT_EQ(rateWarning[0]["device_id"], kBuiltIn);
}

}  // namespace
}  // namespace murmurel
