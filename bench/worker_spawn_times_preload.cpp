// Preloaded into the application (LD_PRELOAD) by the quit benchmark, to time the spawn
// of its worker where it happens: each posix_spawn of a program whose name ends in
// "worker" appends a line "<begin> <end> <result>" to the file MURMUREL_WORKER_SPAWN_TIMES
// names, the call's begin and end in nanoseconds of CLOCK_MONOTONIC (the clock the
// benchmark reads when it sends its signal) and what it returned. As such a call begins
// it makes the file MURMUREL_WORKER_SPAWN_BEGUN names, when that is set, for a benchmark
// that sends its signal then. The call itself goes on unchanged; the line is written
// after its end is read.

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool isWorker(const char* path) {
  constexpr char kSuffix[] = "worker";
  const std::size_t length = std::strlen(path);
  return length >= sizeof kSuffix - 1 && std::strcmp(path + length - (sizeof kSuffix - 1), kSuffix) == 0;
}

void markBegun() {
  const char* file = std::getenv("MURMUREL_WORKER_SPAWN_BEGUN");
  if (file == nullptr) return;
  const int saved = errno;
  const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  errno = saved;
}

void record(long long begin, long long end, int result) {
  const char* file = std::getenv("MURMUREL_WORKER_SPAWN_TIMES");
  if (file == nullptr) return;
  const int saved = errno;
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%lld %lld %d\n", begin, end, result);
    if (length > 0) {
      [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<std::size_t>(length));
    }
    close(fd);
  }
  errno = saved;
}

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
  static const Spawn real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
  if (real == nullptr) return ENOSYS;
  if (!isWorker(path)) return real(pid, path, actions, attributes, argv, envp);
  // Read first, so that a signal sent once the file is there comes after it.
  const long long begin = monotonicNanoseconds();
  markBegun();
  const int result = real(pid, path, actions, attributes, argv, envp);
  const long long end = monotonicNanoseconds();
  record(begin, end, result);
  return result;
}
