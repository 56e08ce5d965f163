// Preloaded into the application by the quit benchmark (LD_PRELOAD) to play a slow disk
// for the run record alone: each replacement of "last_run.json" (a rename onto it, by
// renameat or renameat2) takes MURMUREL_SLOW_RUN_RECORD_MS milliseconds longer. Every
// other call goes on unchanged.

#include <dlfcn.h>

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

void delayIfRunRecord(const char* to) {
  static const long delay = delayMilliseconds();
  if (delay <= 0 || to == nullptr) return;
  const char* slash = std::strrchr(to, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : to, "last_run.json") != 0) return;
  timespec left{delay / 1000, (delay % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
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
  delayIfRunRecord(to);
  return real(fromDirFd, from, toDirFd, to);
}

extern "C" int renameat2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const Rename real = next<Rename>("renameat2");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  delayIfRunRecord(to);
  return real(fromDirFd, from, toDirFd, to, flags);
}
