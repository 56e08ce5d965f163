#pragma once

// What /proc says about processes, for the tests that make sure no worker or zombie
// is left behind.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace murmurel::testing {

struct ProcessStatus {
  char state = '?';  // 'Z' for a zombie
  pid_t parent = 0;
};

// Nothing when the process is gone (exited and reaped).
inline std::optional<ProcessStatus> processStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name sits in parentheses and may hold anything, so read after the last one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcessStatus status;
  rest >> status.state >> status.parent;
  return status;
}

// Every process, zombies included, whose parent is `parent`.
inline std::vector<pid_t> childProcesses(pid_t parent = ::getpid()) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto status = processStatus(pid); status && status->parent == parent) children.push_back(pid);
  }
  return children;
}

inline std::set<int> openDescriptors(pid_t pid) {
  std::set<int> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    descriptors.insert(std::stoi(entry.path().filename().string()));
  }
  return descriptors;
}

inline std::string descriptorTarget(pid_t pid, int fd) {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ignored).string();
}

}  // namespace murmurel::testing
