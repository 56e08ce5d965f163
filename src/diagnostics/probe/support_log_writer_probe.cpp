// Another process writing the support log while a test clears it: appends the lines
// "line 1" ... "line <count>" (padded, so a torn line shows) through the real writer, as
// fast as it can.
//   support_log_writer_probe <log folder> <counter file> <count>
// The counter file holds one 64-bit number, shared with the test through a mapping: the
// number of the last line whose bytes reached the disk. It is stored while the writer
// still holds the log's lock, so a test that reads it right after a clearing knows that
// every later line was written after that clearing.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file_system.h"
#include "diagnostics/support_log_file_writer.h"
#include "testing/forwarding_file_system.h"

namespace {

// Publishes the current line's number when the writer's sync of "app.log" succeeds.
class CountingFileSystem final : public murmurel::testing::ForwardingFileSystem {
 public:
  explicit CountingFileSystem(std::uint64_t* counter) : counter_(counter) {}

  int openAt(int dirFd, const char* path, int flags, mode_t mode) override {
    const int fd = ForwardingFileSystem::openAt(dirFd, path, flags, mode);
    if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && std::string_view(path).ends_with("/app.log")) logFd_ = fd;
    return fd;
  }
  int close(int fd) override {
    if (fd == logFd_) logFd_ = -1;
    return ForwardingFileSystem::close(fd);
  }
  int fsync(int fd) override {
    const int result = ForwardingFileSystem::fsync(fd);
    if (result == 0 && fd == logFd_) __atomic_store_n(counter_, currentLine, __ATOMIC_SEQ_CST);
    return result;
  }

  std::uint64_t currentLine = 0;

 private:
  std::uint64_t* counter_;
  int logFd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <log folder> <counter file> <count>\n", argv[0]);
    return 2;
  }
  const int counterFd = ::open(argv[2], O_RDWR | O_CLOEXEC);
  if (counterFd < 0) return 2;
  void* mapping = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, counterFd, 0);
  if (mapping == MAP_FAILED) return 2;
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);

  CountingFileSystem fileSystem(static_cast<std::uint64_t*>(mapping));
  // Never rotated: the test reads the whole story from "app.log".
  const murmurel::SupportLogFileWriter writer(std::filesystem::path(argv[1]) / "app.log", 0, 2, fileSystem);
  const std::string padding(40, 'p');
  for (std::uint64_t line = 1; line <= count; ++line) {
    fileSystem.currentLine = line;
    if (!writer.appendLine("line " + std::to_string(line) + " " + padding)) return 1;
  }
  return 0;
}
