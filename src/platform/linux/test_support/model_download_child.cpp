// Downloads one model file with the application's provider and writes "receiving" to
// stdout once bytes have reached the disk; the leftover test kills it with SIGKILL then.
//
//   murmurel_model_download_child <download folder> <url> <CA file> <resolve entry>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "diagnostics/system_log_sink.h"
#include "platform/linux/curl_model_file_download_provider.h"

int main(int argc, char** argv) {
  using namespace murmurel;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <download folder> <url> <CA file> <resolve entry>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  Logger logger(Logger::Options{folder.parent_path() / "child-logs", "", std::make_shared<NullSystemLogSink>()},
                FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  CurlModelFileDownloadProvider::Options options;
  options.downloadFolder = folder;
  options.caFile = argv[3];
  options.resolve = {argv[4]};
  options.useSystemResolver = false;
  options.minimumProgressInterval = std::chrono::milliseconds(0);
  CurlModelFileDownloadProvider provider(options, FileSystem::standard(), logger, MonotonicClock::instance());
  bool told = false;
  try {
    provider.download({}, argv[2], 1 << 30, [&told](double, std::int64_t received, std::optional<std::int64_t>) {
      if (told || received == 0) return;
      told = true;
      // Unbuffered: the line on the pipe means the bytes are in the file.
      constexpr std::string_view kLine = "receiving\n";
      if (::write(STDOUT_FILENO, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) std::_Exit(3);
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
