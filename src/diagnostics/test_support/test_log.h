#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "testing/temp_home.h"

namespace murmurel::testing {

// A logger writing into a private folder, whose entries a test can read back.
class TestLog {
 public:
  TestLog()
      : logger_(Logger::Options{folder_.path(), "/nonexistent-home", nullptr}, FileSystem::standard(),
                WallClock::instance(), TaskPool::shared()) {}

  Logger& logger() { return logger_; }

  // Every entry written so far, after the "Logger initialized" line.
  std::vector<nlohmann::json> entries() {
    logger_.flush();
    std::vector<nlohmann::json> result;
    std::ifstream in(folder_.path() / "app.log");
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json entry = nlohmann::json::parse(line);
      if (entry.value("msg", "") == "Logger initialized") continue;
      result.push_back(std::move(entry));
    }
    return result;
  }

  // The entries whose message is `message`.
  std::vector<nlohmann::json> entries(std::string_view message) {
    std::vector<nlohmann::json> matching;
    for (auto& entry : entries()) {
      if (entry.value("msg", "") == message) matching.push_back(std::move(entry));
    }
    return matching;
  }

 private:
  TempDir folder_;
  Logger logger_;
};

}  // namespace murmurel::testing
