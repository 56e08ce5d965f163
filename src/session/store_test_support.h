#pragma once

// Helpers for the tests of the stores (never part of the library).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel::testing {

// `unit` written `count` times.
inline std::string repeated(const std::string& unit, std::size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Names in `folder` that start with `prefix`, sorted.
inline std::vector<std::string> filesStartingWith(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A store's surroundings: a private home, a support folder in it, a logger writing
// into it and a wall clock that only moves when told.
class StoreFixture {
 public:
  // 2025-06-01T12:00:00Z
  static constexpr std::chrono::seconds kStart{1'748'779'200};

  explicit StoreFixture(std::chrono::seconds start = kStart)
      : folder_(home_.path() / "support" / "MURMUREL"),
        clock_(std::chrono::duration_cast<Clock::Instant>(start)),
        logger_(std::make_unique<Logger>(Logger::Options{home_.path() / "logs", home_.path().string(),
                                                         std::make_shared<NullSystemLogSink>(), 64u * 1024u * 1024u,
                                                         2},
                                         FileSystem::standard(), clock_, TaskPool::shared())) {}

  const std::filesystem::path& folder() const { return folder_; }
  ManualClock& clock() { return clock_; }
  Logger& logger() { return *logger_; }

  std::vector<nlohmann::json> logEntries() {
    logger_->flush();
    std::vector<nlohmann::json> entries;
    std::ifstream in(home_.path() / "logs" / "app.log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }

  std::vector<nlohmann::json> logEntries(const std::string& message) {
    std::vector<nlohmann::json> matching;
    for (auto& entry : logEntries()) {
      if (entry.value("msg", "") == message) matching.push_back(std::move(entry));
    }
    return matching;
  }

 private:
  TempHome home_;
  std::filesystem::path folder_;
  ManualClock clock_;
  std::unique_ptr<Logger> logger_;
};

// Makes every save of the file fail while it lives: a folder stands where the file
// goes, and renaming a file over a folder fails even for root. The file's content,
// if any, comes back afterwards.
class SaveBlocker {
 public:
  explicit SaveBlocker(std::filesystem::path file) : file_(std::move(file)), aside_(file_.string() + ".blocked") {
    if (std::filesystem::exists(file_)) std::filesystem::rename(file_, aside_);
    std::filesystem::create_directory(file_);
    writeFile(file_ / "occupied", "x");
  }
  ~SaveBlocker() {
    std::filesystem::remove_all(file_);
    if (std::filesystem::exists(aside_)) std::filesystem::rename(aside_, file_);
  }
  SaveBlocker(const SaveBlocker&) = delete;
  SaveBlocker& operator=(const SaveBlocker&) = delete;

 private:
  std::filesystem::path file_;
  std::filesystem::path aside_;
};

}  // namespace murmurel::testing
