/*
 * Sends log entries to journald as structured fields if the configured journal socket exists when
 * the sink is built, and to syslog otherwise. write maps the entry's type to a syslog priority and
 * builds five KEY=value fields. It hands them to sd_journal_sendv, and a negative result sends the
 * same text to syslog instead. Syslog is opened once per sink, on its first use.
 */
#include "platform/linux/journald_system_log_sink.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>

#include <string>
#include <utility>

#include <systemd/sd-journal.h>

namespace murmurel {
namespace {

// Builds one journal field as NAME=value. The reserve covers both parts plus the '=', so the
// appends never reallocate: MESSAGE and "hi" give "MESSAGE=hi", 10 bytes.
std::string field(std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(name.size() + 1 + value.size());
  text.append(name).append("=").append(value);
  return text;
}

// A missing path, a failed stat or any file type other than a socket gives false.
bool isSocket(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

// The socket is checked only here, so a journal that appears or disappears later does not change
// which branch write takes.
JournaldSystemLogSink::JournaldSystemLogSink(std::filesystem::path journalSocket)
    : useJournal_(isSocket(journalSocket)) {}

int JournaldSystemLogSink::priority(Type type) {
  switch (type) {
    case Type::debug:
      return LOG_DEBUG;
    case Type::info:
      return LOG_INFO;
    case Type::defaultType:
      return LOG_NOTICE;
    case Type::error:
      return LOG_ERR;
  }
  // Reached only for a value outside the four enumerators, which is then logged as notice.
  return LOG_NOTICE;
}

void JournaldSystemLogSink::write(Type type, std::string_view subsystem, std::string_view category,
                                  std::string_view text) {
  int level = priority(type);
  if (useJournal_) {
    // sendv takes the fields as they are: no format string, and text may hold any byte.
    std::string fields[] = {field("MESSAGE", text), field("PRIORITY", std::to_string(level)),
                            field("SYSLOG_IDENTIFIER", "murmurel"), field("SUBSYSTEM", subsystem),
                            field("CATEGORY", category)};
    // Each iovec points into the strings in fields, so fields must stay alive until
    // sd_journal_sendv returns.
    struct iovec vectors[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      vectors[i].iov_base = fields[i].data();
      vectors[i].iov_len = fields[i].size();
    }
    // Any negative result falls through to syslog with the same priority and text; the subsystem
    // and category are not passed to syslog.
    if (sd_journal_sendv(vectors, static_cast<int>(std::size(fields))) >= 0) return;
    // journald went away (or refused the entry): syslog is better than nothing.
  }
  writeSyslog(level, text);
}

void JournaldSystemLogSink::writeSyslog(int priority, std::string_view text) {
  // call_once makes openlog run at most once per sink, even with concurrent writers. The "%.*s"
  // format takes the length explicitly, so a '%' in the text is printed as it is.
  std::call_once(syslogOpened_, [] { ::openlog("murmurel", LOG_PID, LOG_USER); });
  ::syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace murmurel
