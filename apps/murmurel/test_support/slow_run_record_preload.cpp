// Preloaded into the application (LD_PRELOAD) by the quit benchmark and the system tests
// to play a slow disk for the run record alone: each replacement of "last_run.json" (a
// rename onto it, by renameat or renameat2) takes MURMUREL_SLOW_RUN_RECORD_MS
// milliseconds longer; and while the file MURMUREL_SLOW_RUN_RECORD_HOLD names exists, a
// replacement by a record of the quit (its phase "terminating") waits for that file to
// go, which holds the quit there for as long as a test wants. Every other call goes on
// unchanged.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long delayMilliseconds() {
  const char* text = std::getenv("MURMUREL_SLOW_RUN_RECORD_MS");
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

void sleepMilliseconds(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Whether the record about to replace the run record is one of the quit's.
bool recordOfTheQuit(int dirFd, const char* from) {
  const int fd = openat(dirFd, from, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16384];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return std::strstr(text, "\"terminating\"") != nullptr;
}

void delayIfRunRecord(int fromDirFd, const char* from, const char* to) {
  static const long delay = delayMilliseconds();
  static const char* const hold = std::getenv("MURMUREL_SLOW_RUN_RECORD_HOLD");
  if ((delay <= 0 && hold == nullptr) || to == nullptr) return;
  const char* slash = std::strrchr(to, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : to, "last_run.json") != 0) return;
  if (delay > 0) sleepMilliseconds(delay);
  if (hold == nullptr || access(hold, F_OK) != 0 || !recordOfTheQuit(fromDirFd, from)) return;
  // Let go when the test removes the file; it is never told, so it is looked at often.
  while (access(hold, F_OK) == 0) sleepMilliseconds(5);
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  using Rename = int (*)(int, const char*, int, const char*);
  static const Rename real = next<Rename>("renameat");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  delayIfRunRecord(fromDirFd, from, to);
  return real(fromDirFd, from, toDirFd, to);
}

extern "C" int renameat2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const Rename real = next<Rename>("renameat2");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  delayIfRunRecord(fromDirFd, from, to);
  return real(fromDirFd, from, toDirFd, to, flags);
}
