#include "platform/linux/canberra_cue_sound_player.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/test_support/test_log.h"

namespace murmurel {
namespace {

constexpr int kRate = 48000;
constexpr std::size_t kChunkFrames = kRate / 100;  // 10 ms
constexpr float kSilence = 1e-4f;

std::optional<std::string> runCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

// A null sink of this test's own on the private sound server, so that sounds other
// tests play cannot be taken for ours. Cue sounds go to it through PULSE_SINK.
class PrivateSink {
 public:
  PrivateSink() : name_("murmurel_cue_test_" + std::to_string(::getpid())) {
    const auto index = runCommand("pactl load-module module-null-sink sink_name=" + name_ + " 2>/dev/null");
    if (index && !index->empty()) module_ = std::stoi(*index);
  }
  ~PrivateSink() {
    if (module_ >= 0) runCommand("pactl unload-module " + std::to_string(module_));
  }
  bool ok() const { return module_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int module_ = -1;
};

// Reads what the sink plays, 10 ms at a time, as it is played.
class SinkMonitor {
 public:
  explicit SinkMonitor(const std::string& sink) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = kChunkFrames * sizeof(float);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "murmurel-cue-test", PA_STREAM_RECORD, (sink + ".monitor").c_str(), "monitor",
                            &spec, nullptr, &attributes, &error);
    if (stream_ == nullptr) failure_ = pa_strerror(error);
  }
  ~SinkMonitor() {
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  const std::string& failure() const { return failure_; }

  // The loudest sample of the next 10 ms.
  float nextPeak() {
    std::array<float, kChunkFrames> samples{};
    int error = 0;
    if (pa_simple_read(stream_, samples.data(), sizeof samples, &error) < 0) return -1;
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return peak;
  }

  // Reads until a chunk louder than silence, within `chunks`; false if none came.
  bool waitForSound(int chunks) {
    for (int i = 0; i < chunks; ++i) {
      if (nextPeak() > kSilence) return true;
    }
    return false;
  }

  // Reads until `quietChunks` silent chunks in a row, within `chunks`.
  bool waitForSilence(int quietChunks, int chunks) {
    int quiet = 0;
    for (int i = 0; i < chunks; ++i) {
      quiet = nextPeak() <= kSilence ? quiet + 1 : 0;
      if (quiet >= quietChunks) return true;
    }
    return false;
  }

 private:
  pa_simple* stream_ = nullptr;
  std::string failure_;
};

class CueSoundPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private desktop: run under scripts/with-desktop";
    sink_ = std::make_unique<PrivateSink>();
    ASSERT_TRUE(sink_->ok()) << "could not add a null sink to the sound server";
    ::setenv("PULSE_SINK", sink_->name().c_str(), 1);
    monitor_ = std::make_unique<SinkMonitor>(sink_->name());
    ASSERT_TRUE(monitor_->failure().empty()) << monitor_->failure();
    ASSERT_TRUE(monitor_->waitForSilence(5, 500));
  }
  void TearDown() override {
    monitor_.reset();
    sink_.reset();
    ::unsetenv("PULSE_SINK");
  }

  std::unique_ptr<PrivateSink> sink_;
  std::unique_ptr<SinkMonitor> monitor_;
  testing::TestLog log_;
};

// One test, so the sink's first (slow) start is paid once: a fresh null sink hands its
// monitor the first audio only after its idle latency; later audio comes at once.
TEST_F(CueSoundPlaybackTest, NonePlaysNothingAndEveryOtherSoundAndTheAlertPlayAudibly) {
  {
    CanberraCueSoundPlayer player(&log_.logger());
    play(HandsFreeSound::none, player);
    EXPECT_TRUE(monitor_->waitForSilence(30, 30)) << "None made a sound";
  }
  std::set<std::string_view> events;
  for (HandsFreeSound sound : allHandsFreeSounds()) {
    if (sound == HandsFreeSound::none) continue;
    SCOPED_TRACE(std::string(rawValue(sound)));
    const auto id = CanberraCueSoundPlayer::eventId(sound);
    ASSERT_TRUE(id.has_value());
    events.insert(*id);
    {
      CanberraCueSoundPlayer player(&log_.logger());
      play(sound, player);
      EXPECT_TRUE(monitor_->waitForSound(500)) << "nothing audible within 5 s of " << *id;
    }  // the player stops what it still plays
    ASSERT_TRUE(monitor_->waitForSilence(5, 500));
  }
  EXPECT_EQ(events.size(), 14u) << "two cues share a sound";
  {
    CanberraCueSoundPlayer player(&log_.logger());
    player.playAlert();
    EXPECT_TRUE(monitor_->waitForSound(500)) << "the alert beep";
  }
  EXPECT_TRUE(log_.entries("Cue sounds unavailable").empty());
}

}  // namespace
}  // namespace murmurel
