// Saves queued uploads into a queue file as fast as it can, for the queue's system
// test to kill in the middle of a save. Every payload's "logs" is one letter repeated
// kLogBytes times, so a reader can tell a whole entry from a torn one.
//   pending_logs_probe <queue file>
// Says "saving" on stdout after its first save and never ends by itself.

#include <cstdio>
#include <string>

#include "base/clock.h"
#include "base/file_system.h"
#include "diagnostics/log_payload.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  constexpr std::size_t kLogBytes = 512 * 1024;
  const murmurel::PendingLogStore store(murmurel::FileSystem::standard(), murmurel::WallClock::instance(), argv[1]);
  for (unsigned i = 0;; ++i) {
    murmurel::LogPayload payload;
    payload.logs = std::string(kLogBytes, static_cast<char>('a' + i % 26));
    payload.metadata = {"1.2.0", "probe " + std::to_string(i)};
    store.append(std::move(payload));
    if (i == 0) {
      std::fputs("saving\n", stdout);
      std::fflush(stdout);
    }
  }
}
