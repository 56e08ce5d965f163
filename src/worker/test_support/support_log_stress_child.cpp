// One writer of the shared-log system test: appends many lines to "app.log" in the
// given folder, either through the application's Logger or the worker's logger.
//
//   murmurel_support_log_stress_child app|worker <folder> <lines> <max-file-size>
//
// Descriptor 3, when open, is a start gate: the child begins writing once it reads
// end-of-file there, so both writers start together. Exit status 0 means every
// line was appended (the worker's logger cannot tell, so it always answers 0).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

void waitForStartGate() {
  char byte;
  while (::read(3, &byte, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s app|worker <folder> <lines> <max-file-size>\n", argv[0]);
    return 2;
  }
  std::string_view role = argv[1];
  std::filesystem::path folder = argv[2];
  int lines = std::atoi(argv[3]);
  std::uint64_t maxFileSize = std::strtoull(argv[4], nullptr, 10);
  const std::string padding(60, 'p');

  waitForStartGate();

  if (role == "app") {
    auto sink = std::make_shared<FailureCountingSink>();
    murmurel::Logger::Options options;
    options.logFolder = folder;
    options.systemLog = sink;
    options.maxFileSize = maxFileSize;
    options.backupCount = 2;
    murmurel::Logger logger(options);
    for (int i = 0; i < lines; ++i) {
      logger.info(murmurel::Logger::Component::service, "stress", nlohmann::json{{"seq", i}, {"pad", padding}});
    }
    logger.flush();
    return sink->failures == 0 ? 0 : 1;
  }
  if (role == "worker") {
    murmurel::NativeWorkerSupportLogger logger(folder / "app.log", maxFileSize, 2);
    for (int i = 0; i < lines; ++i) {
      logger.info("stress", {{"sample_count", i}, {"state", padding}});
    }
    return 0;
  }
  std::fprintf(stderr, "unknown role %s\n", argv[1]);
  return 2;
}
