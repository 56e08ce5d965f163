#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace murmurel {
namespace {

// A quit's signal that comes while the paste checks the accessibility permission (its
// bus calls to the desktop's accessibility bus, its X probe) interrupts none of them:
// every check answers as it would without the signal, and every paste goes on. The
// probe takes the signals as the application does and pastes through the real check
// against this desktop, while signals keep coming.
TEST(TerminationSignalsDuringAPasteTest, APasteWhoseCheckASignalComesDuringGoesOn) {
  constexpr int kRounds = 60;
  testing::ChildProcess probe({MURMUREL_TERMINATION_SIGNALS_PROBE, "paste", std::to_string(kRounds)});
  ASSERT_EQ(probe.readLine(), "watching 15 2 1");

  std::atomic<bool> done = false;
  int sent = 0;
  std::thread sender([&] {
    constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
    // A few hundred a second: several land in every check, at every point of it.
    while (!done) {
      ::kill(probe.pid(), kSignals[sent++ % 3]);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::string> rounds;
  std::string last;
  for (;;) {
    std::string line = probe.readLine();
    if (line.empty() || line.starts_with("signals ")) {
      last = line;
      break;
    }
    rounds.push_back(std::move(line));
  }
  done = true;
  sender.join();
  const int status = probe.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kRounds)) << last;
  for (const std::string& round : rounds) EXPECT_EQ(round, "pasted");
  // The signals did come meanwhile, and were read as signals, not lost.
  ASSERT_TRUE(last.starts_with("signals ")) << last;
  EXPECT_GT(std::stoi(last.substr(8)), 0) << "of " << sent << " sent";
}

}  // namespace
}  // namespace murmurel
