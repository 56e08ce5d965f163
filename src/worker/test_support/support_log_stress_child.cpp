// One writer of the shared-log system test: appends many lines to "app.log" in the
// given folder, either through the application's Logger or the worker's logger.
//
//   murmurel_support_log_stress_child app|worker <folder> <rounds> <lines-per-round> <max-file-size>
//
// The lines are written in rounds so that the test can keep both writers in step:
// before each round the child reads one byte from descriptor 3, and after it (with
// every line of the round appended) it writes one byte to descriptor 4. Exit status
// 0 means every line was appended (the worker's logger cannot tell, so it answers 0).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "worker/native_worker_support_logger.h"

namespace {

class FailureCountingSink final : public murmurel::SystemLogSink {
 public:
  void write(Type type, std::string_view, std::string_view, std::string_view) override {
    if (type == Type::error) ++failures;
  }
  std::atomic<int> failures{0};
};

constexpr int kGoDescriptor = 3;
constexpr int kDoneDescriptor = 4;

bool awaitRound() {
  char byte;
  return ::read(kGoDescriptor, &byte, 1) == 1;
}

void reportRoundDone() {
  char byte = 'd';
  if (::write(kDoneDescriptor, &byte, 1) != 1) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s app|worker <folder> <rounds> <lines-per-round> <max-file-size>\n", argv[0]);
    return 2;
  }
  std::string_view role = argv[1];
  std::filesystem::path folder = argv[2];
  int rounds = std::atoi(argv[3]);
  int linesPerRound = std::atoi(argv[4]);
  std::uint64_t maxFileSize = std::strtoull(argv[5], nullptr, 10);
  const std::string padding(60, 'p');

  if (role == "app") {
    auto sink = std::make_shared<FailureCountingSink>();
    murmurel::Logger::Options options;
    options.logFolder = folder;
    options.systemLog = sink;
    options.maxFileSize = maxFileSize;
    options.backupCount = 2;
    murmurel::Logger logger(options, murmurel::FileSystem::standard(), murmurel::WallClock::instance(),
                            murmurel::TaskPool::shared());
    for (int round = 0, seq = 0; round < rounds; ++round) {
      if (!awaitRound()) return 3;
      for (int i = 0; i < linesPerRound; ++i, ++seq) {
        logger.info(murmurel::Logger::Component::service, "stress", nlohmann::json{{"seq", seq}, {"pad", padding}});
      }
      logger.flush();
      reportRoundDone();
    }
    return sink->failures == 0 ? 0 : 1;
  }
  if (role == "worker") {
    murmurel::NativeWorkerSupportLogger logger(murmurel::FileSystem::standard(), murmurel::WallClock::instance(),
                                               murmurel::TaskPool::shared(), folder / "app.log", maxFileSize, 2);
    for (int round = 0, seq = 0; round < rounds; ++round) {
      if (!awaitRound()) return 3;
      for (int i = 0; i < linesPerRound; ++i, ++seq) {
        logger.info("stress", {{"sample_count", seq}, {"state", padding}});
      }
      reportRoundDone();
    }
    return 0;
  }
  std::fprintf(stderr, "unknown role %s\n", argv[1]);
  return 2;
}
