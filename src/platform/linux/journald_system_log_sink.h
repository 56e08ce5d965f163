#pragma once

#include <filesystem>
#include <mutex>

#include "diagnostics/system_log_sink.h"

namespace murmurel {

// The system log on Linux: journald with the identifier "murmurel" and the fields
// SUBSYSTEM and CATEGORY, or syslog(3) where no journal socket exists (or a send to
// it fails). Journal priorities: debug 7, info 6, default 5, error 3.
class JournaldSystemLogSink final : public SystemLogSink {
 public:
  static constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

  // The socket's path is a parameter so tests can pretend journald is absent.
  explicit JournaldSystemLogSink(std::filesystem::path journalSocket = kJournalSocket);

  void write(Type type, std::string_view subsystem, std::string_view category, std::string_view text) override;

  bool usesJournal() const { return useJournal_; }
  static int priority(Type type);

 private:
  void writeSyslog(int priority, std::string_view text);

  bool useJournal_;
  std::once_flag syslogOpened_;
};

}  // namespace murmurel
