/*
 * Builds one AudioCapture per test over an in-memory sound server, a manual clock starting at
 * kStart, and a logger that writes under a temporary directory. The server starts with one
 * built-in device at 48000 Hz, which is also the default. The capture is created on first use, and
 * stream() reaches whichever stream it has most recently made. log() drains the capture's
 * configuration queue and flushes the logger before reading the file, so entries written
 * asynchronously are already there.
 */
#pragma once

// A capture over the in-memory sound server, a manual clock and a logger whose
// "app.log" the tests read back.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "session/audio_capture.h"
#include "session/test_support/fake_audio_input_system.h"
#include "testing/temp_home.h"

namespace murmurel::testing {

class AudioCaptureFixture : public ::testing::Test {
 protected:
  // 2025-01-01T00:00:00Z
  static constexpr std::chrono::seconds kStart{1735689600};

  AudioCaptureFixture()
      : logger_(loggerOptions(dir_.path()), FileSystem::standard(), WallClock::instance(),
                TaskPool::shared()), clock_(kStart) {
    system_.addDevice(kBuiltIn, {48000.0, "Built-in Microphone", AudioTransportType::builtIn});
    system_.setDefault(kBuiltIn);
  }

  static constexpr AudioDeviceId kBuiltIn = 7;

  // The capture is built once, so maxDuration only counts on the first call of capture() or
  // prepared(); later calls return the same object and ignore it.
  AudioCapture& capture(double maxDuration = 600.0) {
    if (!capture_) {
      capture_ = std::make_unique<AudioCapture>(logger_, clock_, TaskPool::shared(),
                                                AudioCapture::Options{&system_, maxDuration});
    }
    return *capture_;
  }

  AudioCapture& prepared(double maxDuration = 600.0) {
    // Calls prepare again on every call, even when the capture already exists.
    capture(maxDuration).prepare({});
    return *capture_;
  }

  FakeAudioInputStream& stream() {
    FakeAudioInputStream* live = system_.liveStream();
    // Throws when the capture has not made a stream yet, or when every stream it made has been
    // destroyed.
    if (live == nullptr) throw std::runtime_error("no unit");
    return *live;
  }

  // Every entry of "app.log" so far, in order.
  std::vector<nlohmann::json> log() {
    // Drained before the flush so that queued configuration work has logged its entries by the
    // time the file is read.
    if (capture_) capture_->drainConfigurationQueue();
    logger_.flush();
    std::vector<nlohmann::json> entries;
    std::ifstream in(dir_.path() / "logs" / "app.log");
    // Each line must hold one JSON object; a line that does not parse throws out of log().
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }
  std::vector<nlohmann::json> entriesNamed(const std::string& message) {
    std::vector<nlohmann::json> found;
    for (auto& entry : log()) {
      // at() throws for an entry without a "msg" field.
      if (entry.at("msg") == message) found.push_back(std::move(entry));
    }
    return found;
  }
  std::size_t count(const std::string& message) { return entriesNamed(message).size(); }

  static double absolute(std::chrono::nanoseconds sinceEpoch) {
    return absoluteTime(WallClock::toTimePoint(sinceEpoch));
  }

  // Declared before logger_ so the folder exists when the logger is built from its path. capture_
  // comes last, so it is destroyed first, while the logger, clock and server it refers to still
  // exist.
  TempDir dir_;
  Logger logger_;
  ManualClock clock_;
  FakeAudioInputSystem system_;
  std::unique_ptr<AudioCapture> capture_;

 private:
  static Logger::Options loggerOptions(const std::filesystem::path& folder) {
    Logger::Options options;
    // The same "logs" folder that log() reads back.
    options.logFolder = folder / "logs";
    options.systemLog = std::make_shared<NullSystemLogSink>();
    return options;
  }
};

}  // namespace murmurel::testing
