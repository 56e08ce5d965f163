// The processes a test starts end with the test process, also when that is killed and
// no destructor runs: a test program starts every kind of child the tests start, is
// killed with SIGKILL, and each of its descendants must be gone soon after.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/one_shot.h"
#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/native_worker_process_transport.h"
#include "platform/linux/test_support/https_test_server.h"
#include "platform/linux/test_support/private_session_bus.h"
#include "platform/linux/test_support/process_inspection.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "testing/child_process.h"
#include "testing/executables.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

extern char** environ;

namespace murmurel {
namespace {

constexpr const char* kChildrenReportVariable = "MURMUREL_TEST_CHILDREN_REPORT";

// The command name the kernel keeps (at most 15 characters).
std::string commandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process below `root`, children's children too.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const pid_t child : testing::childProcesses(parent)) {
      found.push_back(child);
      parents.push_back(child);
    }
  }
  return found;
}

std::optional<std::string> missingService() {
  for (const char* tool : {"Xvfb", "python3", "sleep"}) {
    if (!testing::executableOnPath(tool)) return std::string(tool) + " is not installed (scripts/bootstrap installs it)";
  }
  if (auto reason = testing::PulseTestServer::unavailableReason()) return reason;
  return testing::PrivateSessionBus::unavailableReason();
}

// The child's side: started by AKilledTestProcessLeavesNoChildBehind with the variable
// set, it starts one child of every kind, says "ready" and waits to be killed.
TEST(TestChildrenOfAKilledProcess, StartsOneOfEachAndWaits) {
  if (std::getenv(kChildrenReportVariable) == nullptr) {
    GTEST_SKIP() << "runs only as the child of TestChildren.AKilledTestProcessLeavesNoChildBehind";
  }
  testing::PrivateXServer xServer;
  ASSERT_FALSE(xServer.display().empty()) << xServer.failure();

  testing::TempDir folder;
  testing::TestCertificateAuthority authority("Murmurel Children Test CA");
  const testing::TestTlsIdentity identity = authority.issue("DNS:localhost");
  testing::writeFile(folder.path() / "cert.pem", identity.certificatePem);
  testing::writeFile(folder.path() / "key.pem", identity.keyPem);
  testing::writeFile(folder.path() / "body.bin", std::string("body"));
  testing::ChildProcess httpsServer({MURMUREL_PYTHON3, MURMUREL_HTTPS_DOWNLOAD_SERVER, "--cert",
                                     (folder.path() / "cert.pem").string(), "--key",
                                     (folder.path() / "key.pem").string(), "--body",
                                     (folder.path() / "body.bin").string(), "--log",
                                     (folder.path() / "requests.jsonl").string()});
  ASSERT_EQ(httpsServer.readLine().rfind("PORT ", 0), 0u);

  testing::ChildProcess sleeper({"sleep", "600"});
  testing::PulseTestServer soundServer;
  testing::PrivateSessionBus bus;
  bus.startAccessibilityBus();

  // A worker told to outlive its channel, which starts a holder of its own.
  testing::LogCapture log;
  auto transport = std::make_shared<NativeWorkerProcessTransport>(
      log.logger(), TaskPool::shared(),
      NativeWorkerProcessOptions{MURMUREL_SCRIPTED_WORKER, {"--linger"}, std::chrono::milliseconds(2000)});
  transport->resume();
  auto holder = std::make_shared<OneShot<std::optional<std::string>>>();
  NativePolishRequest request;
  request.requestId = "spawn-holder";
  request.text = "text";
  request.modeRawValue = "default";
  request.polishTimeoutMs = 1000;
  transport->remoteProxy([holder](const NativeWorkerTransportError&) { holder->resolve(std::nullopt); })
      ->polish(NativeRuntimePayloadCodec::encode(request),
               [holder](std::optional<std::string> response, std::optional<std::string>) {
                 holder->resolve(std::move(response));
               });
  ASSERT_TRUE(holder->wait({}).has_value()) << "the worker did not start its holder";

  std::cout << "ready" << std::endl;
  for (;;) ::pause();
}

TEST(TestChildren, AKilledTestProcessLeavesNoChildBehind) {
  if (auto reason = missingService()) GTEST_SKIP() << *reason;
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
  environment.push_back(std::string(kChildrenReportVariable) + "=1");
  std::vector<char*> pointers;
  for (std::string& variable : environment) pointers.push_back(variable.data());
  pointers.push_back(nullptr);
  testing::ChildProcess program({"/proc/self/exe", "--gtest_filter=TestChildrenOfAKilledProcess.*"}, pointers.data());
  const std::string& output = program.readUntil("ready\n");
  ASSERT_NE(output.find("ready\n"), std::string::npos) << output;

  // Each descendant by a process descriptor, which cannot stand for a later process
  // that takes the same id.
  std::map<pid_t, std::string> names;
  std::map<pid_t, int> descriptors;
  for (const pid_t pid : descendantsOf(program.pid())) {
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) continue;  // a helper that ended meanwhile
    names[pid] = commandName(pid);
    descriptors[pid] = descriptor;
  }
  std::multiset<std::string> kinds;
  for (const auto& [pid, name] : names) kinds.insert(name);
  // The session bus and the accessibility bus its launcher started; the worker and the
  // holder it started.
  const std::map<std::string, std::size_t> expected = {{"Xvfb", 1},       {"python3", 1},         {"sleep", 1},
                                                        {"pulseaudio", 1}, {"dbus-daemon", 2},     {"at-spi-bus-laun", 1},
                                                        {"murmurel_script", 2}};
  for (const auto& [name, count] : expected) {
    EXPECT_GE(kinds.count(name), count) << name << " among " << ::testing::PrintToString(kinds);
  }

  program.killAndWait();

  // Bounded: each descendant gets its signal at once, and a process descriptor is
  // readable once its process has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::map<pid_t, int> running = descriptors;
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> watched;
    for (const auto& [pid, descriptor] : running) watched.push_back({descriptor, POLLIN, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (::poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
    for (const pollfd& ended : watched) {
      if (ended.revents == 0) continue;
      for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->second == ended.fd) {
          running.erase(it);
          break;
        }
      }
    }
  }
  std::string survivors;
  for (const auto& [pid, descriptor] : running) {
    survivors += " " + names[pid] + " (" + std::to_string(pid) + ")";
    // Not left behind by this test either.
    ::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
  }
  EXPECT_TRUE(running.empty()) << "still running after the test process was killed:" << survivors;
  for (const auto& [pid, descriptor] : descriptors) ::close(descriptor);
}

}  // namespace
}  // namespace murmurel
