// Audio capture against a real PulseAudio server: each test starts its own, feeds its
// FIFO sources and compares what the capture hands over with what was fed.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "platform/linux/pulse_audio_input_system.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "session/audio_capture.h"
#include "testing/temp_home.h"
#include "testing/testdata.h"
#include "testing/wait_until.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel {
namespace {

using testing::PulseTestServer;
using testing::waitUntil;

// Only the silent-server test reads this. It is a ceiling far above that test's 200 ms operation
// time-out, so the check fails only when prepare waits on the server instead of on the time-out.
constexpr auto kWaitLimit = std::chrono::seconds(15);

// The 16 kHz conversion written out independently, in double precision: output i
// interpolates linearly at input position i × from ÷ to.
std::vector<double> expectedAt16Kilohertz(const std::vector<float>& fed, double rate) {
  // With a 48 kHz source the ratio is 1/3, so output i reads input position 3i. With 44.1 kHz it
  // is about 0.3628, so output 1 reads input position 2.75625.
  const double ratio = 16000.0 / rate;
  // The length is truncated: 22050 samples at 44.1 kHz give 8000, and 24000 at 48 kHz give 8000.
  std::vector<double> out(static_cast<std::size_t>(static_cast<double>(fed.size()) * ratio));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double position = static_cast<double>(i) / ratio;
    const auto j = static_cast<std::size_t>(position);
    const double fraction = position - static_cast<double>(j);
    // Past the last input there is no right neighbour to blend with, so the last input sample is
    // used alone.
    out[i] = j + 1 < fed.size() ? fed[j] * (1.0 - fraction) + fed[j + 1] * fraction : fed[j];
  }
  return out;
}

// Speech at `rate`: the recording at 16 kHz brought up to the source's rate.
std::vector<float> speechAt(const std::vector<float>& speech16k, double rate) {
  // This is the reverse of the conversion above. For example, 16000 samples at 16 kHz become 48000
  // samples for a 48 kHz source, truncated for 44.1 kHz.
  const auto count = static_cast<std::size_t>(static_cast<double>(speech16k.size()) * rate / 16000.0);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each output sample reads the 16 kHz recording at i × 16000 ÷ rate. At 48 kHz, i = 3 lands
    // exactly on recording sample 1 with fraction 0.
    const double position = static_cast<double>(i) * 16000.0 / rate;
    const auto j = static_cast<std::size_t>(position);
    const double fraction = position - static_cast<double>(j);
    // At the end of the recording the last sample is held rather than read past the vector.
    const double next = j + 1 < speech16k.size() ? speech16k[j + 1] : speech16k[j];
    out[i] = static_cast<float>(speech16k[j] * (1.0 - fraction) + next * fraction);
  }
  return out;
}

// Builds a 330 Hz sine with a peak of 0.4 at `rate`. It is loud enough to count as audio in the
// tests that expect a recording.
std::vector<float> tone(std::size_t count, double rate) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 * static_cast<double>(i) / rate));
  }
  return samples;
}

// The tolerance allows for the capture working in float while the expectation is computed in
// double. A fatal assertion here returns from this helper on the first mismatch, so one bad test
// reports one sample, not thousands.
void expectMatches(const std::vector<float>& captured, const std::vector<double>& expected) {
  ASSERT_EQ(captured.size(), expected.size());
  for (std::size_t i = 0; i < captured.size(); ++i) {
    ASSERT_NEAR(captured[i], expected[i], 1e-6) << "at sample " << i;
  }
}

// A capture error is thrown as an exception, carrying its description. gtest reports a thrown
// exception as a failure of the test, so tests can use the metrics directly.
const RecordingMetrics& metricsOf(const AudioCaptureResult& result) {
  if (const auto* error = std::get_if<AudioCaptureError>(&result)) {
    throw std::runtime_error("expected a recording, got " + error->caseDescription());
  }
  return std::get<RecordingMetrics>(result);
}

// Each test gets a fresh server, a logger writing JSON lines under a temporary home, and an input
// system bound to that server's address. The capture is built lazily so a test can pick its
// maximum duration.
class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping happens before anything else is built, so TearDown only resets null pointers.
    if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
    // A FIFO whose reader went away must fail the write, not end the test run.
    ::signal(SIGPIPE, SIG_IGN);
    // The server is built first because the input system is given its address.
    server_ = std::make_unique<PulseTestServer>();
    Logger::Options options;
    options.logFolder = home_.path() / "logs";
    options.systemLog = std::make_shared<NullSystemLogSink>();
    logger_ = std::make_unique<Logger>(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
    system_ = std::make_unique<PulseAudioInputSystem>(PulseAudioInputSystem::Options{server_->address()});
  }

  // The capture holds a raw pointer to the input system, so it is destroyed first, while the
  // system is still alive.
  void TearDown() override {
    capture_.reset();
    system_.reset();
  }

  // The capture is built on the first call only, and a later `maxDuration` is ignored. A test that
  // needs a fresh capture resets `capture_` first.
  AudioCapture& capture(double maxDuration = 600.0) {
    if (!capture_) {
      capture_ = std::make_unique<AudioCapture>(*logger_, WallClock::instance(),
                                                TaskPool::shared(), AudioCapture::Options{system_.get(), maxDuration});
    }
    return *capture_;
  }

  // Starts a recording, feeds `samples` into `source` and stops once all of them are in.
  AudioCaptureResult record(const PulseTestServer::PipeSource& source, const std::vector<float>& samples) {
    // This reads `capture_` directly, so capture() must have been called before record().
    AudioCapture& capture = *capture_;
    capture.startRecording(absoluteTime(std::chrono::system_clock::now()));
    PulseTestServer::feed(source, samples);
    // The count is in samples at the source's rate, matching `samples`. EXPECT rather than ASSERT
    // lets the stop still run, and return its result, when the wait times out.
    EXPECT_TRUE(waitUntil([&] { return capture.recordedSampleCount() >= static_cast<std::int64_t>(samples.size()); }))
        << capture.recordedSampleCount() << " of " << samples.size();
    return capture.stopRecording();
  }

  // The logger is flushed first so entries still queued reach app.log. Each line is parsed as one
  // JSON object and matched on its "msg" field.
  std::vector<nlohmann::json> entriesNamed(const std::string& message) {
    logger_->flush();
    std::vector<nlohmann::json> found;
    std::ifstream in(home_.path() / "logs" / "app.log");
    for (std::string line; std::getline(in, line);) {
      nlohmann::json entry = nlohmann::json::parse(line);
      if (entry.at("msg") == message) found.push_back(std::move(entry));
    }
    return found;
  }
  std::size_t count(const std::string& message) { return entriesNamed(message).size(); }

  // Lets every change notification the server has sent so far be handled: a round trip
  // on the capture's connection comes back after the events sent before it.
  void settle() {
    // The default-input lookup is a server round trip made under the connection lock. Once it
    // returns, the capture's configuration queue is drained, so any listener callbacks posted so
    // far have run.
    system_->defaultInputDevice();
    capture_->drainConfigurationQueue();
  }

  // Declared first, so the home is created before the server and removed after everything that
  // uses it.
  testing::TempHome home_;  // libpulse keeps its cookie under HOME
  std::unique_ptr<PulseTestServer> server_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<PulseAudioInputSystem> system_;
  std::unique_ptr<AudioCapture> capture_;
};

// Speech goes in at the source's rate and must come out as the independent 16 kHz conversion of
// exactly what was fed.
TEST_F(PulseAudioCaptureTest, SpeechIsCapturedAtTheSourcesRateAndConvertedTo16Kilohertz) {
  auto jfk = testing::testdataFile("jfk.wav");
  if (!jfk) GTEST_SKIP() << "jfk.wav not found under MURMUREL_TESTDATA_DIR";
  const std::vector<float> speech = testing::readPcm16MonoWav(*jfk);

  // 48 kHz is an integer multiple of 16 kHz and 44.1 kHz is not, so both the exact and the
  // fractional paths of the interpolation are covered.
  for (const std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    const PulseTestServer::PipeSource source = server_->addPipeSource("speech_" + std::to_string(rate), rate);
    server_->setDefaultSource(source.name);
    // A new capture is built so that it prepares on the source just made the default.
    capture_.reset();
    AudioCapture& capture = this->capture();
    capture.prepare({});
    ASSERT_EQ(capture.deviceSampleRate(), rate);

    const std::vector<float> fed = speechAt(speech, rate);
    const RecordingMetrics metrics = metricsOf(record(source, fed));
    expectMatches(metrics.samples, expectedAt16Kilohertz(fed, rate));
    // Going up to the source's rate and back down gives the recording's own length.
    EXPECT_EQ(metrics.samples.size(), speech.size());
    EXPECT_EQ(metrics.deviceName, "Unix FIFO source " + source.fifo.string());
    EXPECT_EQ(metrics.deviceTransport, "virtual");
    ASSERT_TRUE(metrics.firstSampleTimestamp.has_value());
    // The first sample cannot have arrived before the start call that asked for it.
    EXPECT_GE(*metrics.firstSampleTimestamp, metrics.startCallTimestamp);
  }
}

// 24000 zeros are half a second at the default source's 48 kHz.
TEST_F(PulseAudioCaptureTest, SilenceIsTooQuietAndNoDataIsNoAudio) {
  AudioCapture& capture = this->capture();
  capture.prepare({});
  const AudioCaptureResult silent = record(server_->defaultSource(), std::vector<float>(24000, 0.0f));
  EXPECT_EQ(std::get<AudioCaptureError>(silent), AudioCaptureError::audioTooQuiet());

  // Nothing is fed between start and stop, so no sample arrives at all.
  capture.startRecording(1.0);
  const AudioCaptureResult empty = capture.stopRecording();
  EXPECT_EQ(std::get<AudioCaptureError>(empty), AudioCaptureError::noAudioCaptured());
}

TEST_F(PulseAudioCaptureTest, NonFiniteSamplesBecomeSilence) {
  AudioCapture& capture = this->capture();
  capture.prepare({});
  capture.startRecording(1.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  PulseTestServer::feed(server_->defaultSource(), std::vector<float>{0.5f, nan, -0.5f, nan});
  ASSERT_TRUE(waitUntil([&] { return capture.recordedSampleCount() >= 4; }));
  // copyRecordedSamples gives the samples at the source's rate, so four samples in give four out.
  // Each NaN is replaced by 0.
  EXPECT_EQ(capture.copyRecordedSamples(), (std::vector<float>{0.5f, 0.0f, -0.5f, 0.0f}));
  capture.cancelRecording();
}

TEST_F(PulseAudioCaptureTest, TheCapKeepsExactlyTheFirstMaxDuration) {
  // The cap is counted at the source's rate: 0.25 s × 48000 = 12000. Half of the 24000 fed is
  // therefore dropped.
  AudioCapture& capture = this->capture(0.25);  // 12,000 samples at 48 kHz
  capture.prepare({});
  const std::vector<float> fed = tone(24000, 48000.0);
  capture.startRecording(1.0);
  PulseTestServer::feed(server_->defaultSource(), fed);
  // Waiting for exactly 12000, rather than at least, checks that the count stops at the cap.
  ASSERT_TRUE(waitUntil([&] { return capture.recordedSampleCount() == 12000; }));
  const RecordingMetrics metrics = metricsOf(capture.stopRecording());
  expectMatches(metrics.samples, expectedAt16Kilohertz({fed.begin(), fed.begin() + 12000}, 48000.0));
  // 12000 samples at 48 kHz convert to 12000 × 16000 ÷ 48000 = 4000 at 16 kHz.
  EXPECT_EQ(metrics.samples.size(), 4000u);
}

TEST_F(PulseAudioCaptureTest, ANewDefaultSourceWhileIdleIsBoundAtOnce) {
  AudioCapture& capture = this->capture();
  capture.prepare({});
  const PulseTestServer::PipeSource headset = server_->addPipeSource("headset", 44100);
  server_->setDefaultSource(headset.name);
  // The device rate changes to the headset's 44.1 kHz without any further call, once the
  // listener's rebind has run.
  ASSERT_TRUE(waitUntil([&] { return capture.deviceSampleRate() == 44100.0; }));
  settle();
  auto rebinds = entriesNamed("Rebinding capture to new input device");
  ASSERT_EQ(rebinds.size(), 1u);
  EXPECT_EQ(rebinds[0]["reason"], "default_input_changed");
  // 48000 is the rate of the server's original default source, the one the capture was prepared
  // on.
  EXPECT_EQ(rebinds[0]["previous_sample_rate"], 48000.0);

  // 22050 samples are half a second at 44.1 kHz.
  const std::vector<float> fed = tone(22050, 44100.0);
  expectMatches(metricsOf(record(headset, fed)).samples, expectedAt16Kilohertz(fed, 44100.0));
}

TEST_F(PulseAudioCaptureTest, ANewDefaultSourceDuringARecordingIsBoundOnceAfterIt) {
  AudioCapture& capture = this->capture();
  capture.prepare({});
  capture.startRecording(1.0);
  const PulseTestServer::PipeSource headset = server_->addPipeSource("headset", 44100);
  server_->setDefaultSource(headset.name);
  // The deferral must be logged before the feed, so the feed below tests a recording that has
  // already seen the change.
  ASSERT_TRUE(waitUntil([&] { return count("Input device changed during recording, rebind deferred") >= 1; }));

  // The recording goes on from the source it started on.
  const std::vector<float> fed = tone(9600, 48000.0);
  PulseTestServer::feed(server_->defaultSource(), fed);
  ASSERT_TRUE(waitUntil([&] { return capture.recordedSampleCount() >= 9600; }));
  // No rebind may happen while the recording runs.
  EXPECT_EQ(count("Rebinding capture to new input device"), 0u);
  expectMatches(metricsOf(capture.stopRecording()).samples, expectedAt16Kilohertz(fed, 48000.0));

  // The deferred rebind runs only after the stop, and moves the capture to the headset's rate.
  ASSERT_TRUE(waitUntil([&] { return capture.deviceSampleRate() == 44100.0; }));
  settle();
  auto rebinds = entriesNamed("Rebinding capture to new input device");
  ASSERT_EQ(rebinds.size(), 1u);
  // The reason tells the deferred rebind apart from the idle one in the test above.
  EXPECT_EQ(rebinds[0]["reason"], "deferred_after_recording");
  const std::vector<float> next = tone(4410, 44100.0);
  expectMatches(metricsOf(record(headset, next)).samples, expectedAt16Kilohertz(next, 44100.0));
}

TEST_F(PulseAudioCaptureTest, ASourceThatVanishesMidRecordingKeepsWhatWasRecorded) {
  const PulseTestServer::PipeSource headset = server_->addPipeSource("headset", 44100);
  server_->setDefaultSource(headset.name);
  AudioCapture& capture = this->capture();
  capture.prepare({});
  capture.startRecording(1.0);
  const std::vector<float> fed = tone(8820, 44100.0);
  // 8820 samples are 0.2 s at 44.1 kHz.
  PulseTestServer::feed(headset, fed);
  ASSERT_TRUE(waitUntil([&] { return capture.recordedSampleCount() >= 8820; }));

  // Unplugged: the server falls back to the 48 kHz source for its default.
  server_->unloadModule(headset.module);
  ASSERT_TRUE(waitUntil([&] { return count("Input device changed during recording, rebind deferred") >= 1; }));
  expectMatches(metricsOf(capture.stopRecording()).samples, expectedAt16Kilohertz(fed, 44100.0));
  // The stream's source has gone, so its stop fails and is logged. The samples already received
  // are still returned.
  auto failed = entriesNamed("AudioUnit stop failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["reason"], "recording_stop");

  // The capture ends up bound to the fallback default, back at 48 kHz.
  ASSERT_TRUE(waitUntil([&] { return capture.deviceSampleRate() == 48000.0; }));
  settle();
  EXPECT_TRUE(capture.isPrepared());
  const std::vector<float> next = tone(4800, 48000.0);
  expectMatches(metricsOf(record(server_->defaultSource(), next)).samples, expectedAt16Kilohertz(next, 48000.0));
}

// Killing the server loses neither the samples already received nor the ability to prepare again
// once a server is back.
TEST_F(PulseAudioCaptureTest, AServerKilledDuringARecordingLosesNothingAndCanBePreparedAgain) {
  AudioCapture& capture = this->capture();
  capture.prepare({});
  capture.startRecording(1.0);
  const std::vector<float> fed = tone(9600, 48000.0);
  PulseTestServer::feed(server_->defaultSource(), fed);
  ASSERT_TRUE(waitUntil([&] { return capture.recordedSampleCount() >= 9600; }));

  server_->kill();
  expectMatches(metricsOf(capture.stopRecording()).samples, expectedAt16Kilohertz(fed, 48000.0));
  auto failed = entriesNamed("AudioUnit stop failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["reason"], "recording_stop");
  // osStatus carries the PulseAudio error code, so a failure must log a non-zero one.
  EXPECT_NE(failed[0]["osStatus"], 0);
  // With the server gone, the rebind that follows fails and the capture says so.
  ASSERT_TRUE(waitUntil([&] { return !capture.isPrepared(); }));
  // A start on a capture that is not prepared must throw notPrepared rather than record nothing.
  try {
    capture.startRecording(2.0);
    FAIL() << "a start without a server succeeded";
  } catch (const AudioCaptureException& error) {
    EXPECT_EQ(error.error(), AudioCaptureError::notPrepared());
  }

  // The server comes back at the same address. The input system's next call notices that the dead
  // context is no longer usable and connects anew.
  server_->start();
  capture.prepare({});
  EXPECT_TRUE(capture.isPrepared());
  const std::vector<float> next = tone(4800, 48000.0);
  expectMatches(metricsOf(record(server_->defaultSource(), next)).samples, expectedAt16Kilohertz(next, 48000.0));
}

// --- Servers that cannot be used.

TEST(PulseAudioUnreachableTest, ARefusedConnectionIsAClearErrorAtOnce) {
  testing::TempHome home;
  Logger::Options options;
  options.logFolder = home.path() / "logs";
  options.systemLog = std::make_shared<NullSystemLogSink>();
  Logger logger(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  // Nothing listens on this path, so the connection is refused at once.
  PulseAudioInputSystem system({"unix:" + (home.path() / "no-server").string()});
  AudioCapture capture(logger, WallClock::instance(), TaskPool::shared(), {&system, 600.0});
  try {
    capture.prepare({});
    FAIL() << "prepared without a server";
  } catch (const AudioCaptureException& error) {
    EXPECT_EQ(error.error(), AudioCaptureError::componentNotFound());
    // The message is checked as well as the case, because it is what the user is shown.
    EXPECT_EQ(std::string(error.what()), "Audio component not found");
  }
  EXPECT_FALSE(capture.isPrepared());
}

// The kernel accepts connections from the listen backlog, but nothing ever answers. Only the
// operation time-out can end prepare.
TEST(PulseAudioUnreachableTest, AServerThatNeverAnswersTimesOut) {
  testing::TempHome home;
  // Accepts connections (the kernel does, from its backlog) and never says a word.
  const std::filesystem::path path = home.path() / "silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `address` was value-initialised, so copying at most one byte less than the buffer always
  // leaves the path terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  Logger::Options options;
  options.logFolder = home.path() / "logs";
  options.systemLog = std::make_shared<NullSystemLogSink>();
  Logger logger(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  // The third option is the operation time-out, set to 200 ms so the failure comes quickly.
  PulseAudioInputSystem system({"unix:" + path.string(), "Murmurel", std::chrono::milliseconds(200)});
  AudioCapture capture(logger, WallClock::instance(), TaskPool::shared(), {&system, 600.0});
  const auto started = std::chrono::steady_clock::now();
  try {
    capture.prepare({});
    FAIL() << "prepared against a silent server";
  } catch (const AudioCaptureException& error) {
    EXPECT_EQ(error.error(), AudioCaptureError::componentNotFound());
  }
  // Bounded by the time-out, not by the silent server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitLimit);
  ::close(listener);
}

// --- The shared desktop of scripts/with-desktop.

TEST(DesktopPulseAudioTest, TheDesktopsPipeSourceIsRecorded) {
  // scripts/with-desktop sets all three variables. Without any one of them the test cannot find
  // the desktop's pipe source.
  const char* server = std::getenv("PULSE_SERVER");
  const char* fifo = std::getenv("MURMUREL_TEST_PIPE_SOURCE");
  const char* rate = std::getenv("MURMUREL_TEST_PIPE_SOURCE_RATE");
  if (server == nullptr || fifo == nullptr || rate == nullptr) {
    GTEST_SKIP() << "no private desktop: run under scripts/with-desktop";
  }
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempHome home;
  Logger::Options options;
  options.logFolder = home.path() / "logs";
  options.systemLog = std::make_shared<NullSystemLogSink>();
  Logger logger(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  PulseAudioInputSystem system({server});
  AudioCapture capture(logger, WallClock::instance(), TaskPool::shared(), {&system, 600.0});
  capture.prepare({});
  // The rate comes from the environment as text, for example "48000".
  const double sourceRate = std::stod(rate);
  EXPECT_EQ(capture.deviceSampleRate(), sourceRate);

  capture.startRecording(1.0);
  // sourceRate ÷ 5 samples are 0.2 s of tone, whatever the desktop's rate is.
  const std::vector<float> fed = tone(static_cast<std::size_t>(sourceRate / 5), sourceRate);
  // The pipe source is described by hand from the environment, since this test starts no server of
  // its own.
  PulseTestServer::feed({"desktop", fifo, 0, static_cast<std::uint32_t>(sourceRate)}, fed);
  ASSERT_TRUE(waitUntil([&] { return capture.recordedSampleCount() >= static_cast<std::int64_t>(fed.size()); }));
  expectMatches(metricsOf(capture.stopRecording()).samples, expectedAt16Kilohertz(fed, sourceRate));
}

}  // namespace
}  // namespace murmurel
