/*
 * Turns system journal entries into crash report candidates for the collector. candidates opens
 * either a given journal folder or the local journals, keeps only entries that carry the coredump
 * message id or arrive over the kernel transport, seeks to the start of the window and walks
 * forward. For each entry it copies the fields in kFieldNames, the entry's realtime and its cursor
 * into a Fields map. coredumpReport and outOfMemoryReport check through isOurs that the named
 * process is a configured executable, then build a JSON text by hand with a file name that carries
 * the UTC time. An entry that fails any check is dropped.
 */
#include "platform/linux/journal_crash_report_source.h"

#include <signal.h>
#include <string.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

namespace murmurel {
namespace {

// systemd-coredump's message id for "a process dumped core".
constexpr std::string_view kCoredumpMessageId = "fc2e22bc6ee647b6b90729ab34a250b1";
// The kernel cuts a command name to this many bytes.
constexpr std::size_t kCommandNameBytes = 15;
// A core is logged after it was written, which for a large process takes a while.
constexpr std::chrono::minutes kLoggingDelayAllowance{10};

// Only these fields are copied from an entry, so any field read from Fields elsewhere must be
// listed here; __REALTIME_TIMESTAMP is the exception, since candidates sets it itself.
const char* const kFieldNames[] = {"MESSAGE_ID",       "_TRANSPORT",     "MESSAGE",         "COREDUMP_EXE",
                                   "COREDUMP_COMM",    "COREDUMP_PID",   "COREDUMP_SIGNAL", "COREDUMP_SIGNAL_NAME",
                                   "COREDUMP_TIMESTAMP", "COREDUMP_FILENAME"};

// A missing field gives an empty view, so callers treat absent and empty alike; the view points
// into the map and is valid only while the map is.
std::string_view field(const JournalCrashReportSource::Fields& fields, std::string_view name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string_view() : std::string_view(found->second);
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only text that is wholly a number passes: "42" gives 42, while "42x", "", " 42", "+42" or a
  // value out of T's range give nothing.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<SystemTime> microsecondsSinceEpoch(std::string_view text) {
  const auto value = number<std::uint64_t>(text);
  if (!value) return std::nullopt;
  // Journal times count microseconds since the Unix epoch; the cast converts them to SystemTime's
  // own tick.
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::microseconds(*value)));
}

// "2026-03-01-140509" in UTC, as report file names carry their time.
std::string fileNameTime(SystemTime time) {
  // gmtime_r keeps the name independent of the machine's time zone; a time half a second into a
  // second is named by that whole second.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &parts);
  return text;
}

// A JSON string of any bytes: what is not UTF-8 becomes U+FFFD, so the report stays
// valid UTF-8 whatever the journal held.
std::string jsonString(std::string_view text) {
  // An indent of -1 gives one line, ensure_ascii false keeps valid non-ASCII bytes as they are,
  // and the replace handler turns invalid bytes into U+FFFD instead of throwing; the result
  // includes its quotes and escapes.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string signalName(int signal, std::string_view recorded) {
  if (!recorded.empty()) return std::string(recorded);
  // sigabbrev_np gives the name without "SIG", so 6 becomes "SIGABRT"; a number it does not know
  // becomes "SIG" followed by the number.
  if (const char* abbreviation = ::sigabbrev_np(signal)) return "SIG" + std::string(abbreviation);
  return "SIG" + std::to_string(signal);
}

// The kilobytes after "<key>:" in a kernel message ("anon-rss:6012345kB").
std::uint64_t kilobytes(std::string_view message, std::string_view key) {
  // For "anon-rss:40kB, file-rss:0kB" and key "anon-rss:", rest begins "40kB" and the text before
  // "kB" is "40", giving 40; a missing key or a non-number gives 0. Only the first occurrence of
  // the key is read.
  const std::size_t at = message.find(key);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = message.substr(at + key.size());
  const std::size_t end = rest.find("kB");
  return number<std::uint64_t>(rest.substr(0, end)).value_or(0);
}

// Lets the unique_ptr in candidates close the journal on every return path.
struct JournalCloser {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};

}  // namespace

JournalCrashReportSource::JournalCrashReportSource() : JournalCrashReportSource(Options{}) {}

JournalCrashReportSource::JournalCrashReportSource(Options options) : options_(std::move(options)) {}

bool JournalCrashReportSource::isOurs(std::string_view name) const {
  for (const std::string& ours : options_.executableNames) {
    if (name == ours) return true;
    // Covers the kernel's cut: a 15-byte name matches the start of a longer configured name, so
    // "murmurel-worker" matches "murmurel-worker-long", but a 15-byte name is never matched
    // against a configured name of 15 bytes or fewer.
    if (name.size() == kCommandNameBytes && ours.size() > kCommandNameBytes &&
        std::string_view(ours).substr(0, kCommandNameBytes) == name) {
      return true;
    }
  }
  return false;
}

std::optional<CrashReportCandidate> JournalCrashReportSource::coredumpReport(const Fields& fields,
                                                                             std::string_view locator) const {
  std::string_view executable = field(fields, "COREDUMP_EXE");
  std::string name;
  if (!executable.empty()) {
    // An executable replaced by an update while it ran is named with this suffix.
    if (executable.ends_with(" (deleted)")) executable.remove_suffix(10);
    // When there is no slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is used
    // as the name.
    name = std::string(executable.substr(executable.rfind('/') + 1));
    if (!isOurs(name)) return std::nullopt;
  } else {
    name = std::string(field(fields, "COREDUMP_COMM"));
    if (name.empty() || !isOurs(name)) return std::nullopt;
  }
  // The dump time is preferred; the logged time that candidates always sets is the fallback.
  std::optional<SystemTime> time = microsecondsSinceEpoch(field(fields, "COREDUMP_TIMESTAMP"));
  if (!time) time = microsecondsSinceEpoch(field(fields, "__REALTIME_TIMESTAMP"));
  if (!time) return std::nullopt;

  // The layout is fixed by hand; the tests compare the exact text and the summaries the collector
  // cuts from it.
  std::string content = "{\n  \"bug_type\" : \"coredump\",\n";
  content += "  \"timestamp\" : \"" + formatIso8601Seconds(*time) + "\",\n";
  content += "  \"procName\" : " + jsonString(name) + ",\n";
  if (!executable.empty()) content += "  \"procPath\" : " + jsonString(executable) + ",\n";
  if (const auto pid = number<long>(field(fields, "COREDUMP_PID"))) {
    content += "  \"pid\" : " + std::to_string(*pid) + ",\n";
  }
  // Without a readable signal number only the termination line is written, and the exception line
  // is left out.
  if (const auto signal = number<int>(field(fields, "COREDUMP_SIGNAL"))) {
    const std::string signalText = jsonString(signalName(*signal, field(fields, "COREDUMP_SIGNAL_NAME")));
    content += "  \"exception\" : {\"signal\" : " + signalText + ", \"code\" : " + std::to_string(*signal) + "},\n";
    content += "  \"termination\" : {\"namespace\" : \"SIGNAL\", \"code\" : " + std::to_string(*signal) +
               ", \"indicator\" : \"dumped core\"}\n";
  } else {
    content += "  \"termination\" : {\"indicator\" : \"dumped core\"}\n";
  }
  content += "}";

  const std::string_view core = field(fields, "COREDUMP_FILENAME");
  // The path is the stored core file when there is one; otherwise it is "journal:" followed by the
  // cursor, so each report still names where it came from.
  return CrashReportCandidate{name + "-" + fileNameTime(*time) + ".coredump",
                              core.empty() ? "journal:" + std::string(locator) : std::string(core), *time,
                              std::move(content)};
}

std::optional<CrashReportCandidate> JournalCrashReportSource::outOfMemoryReport(const Fields& fields,
                                                                                std::string_view locator) const {
  // "Out of memory: Killed process 4242 (murmurel-worker) total-vm:8123456kB, anon-rss:...",
  // also with "Memory cgroup out of memory:" in front.
  const std::string_view message = field(fields, "MESSAGE");
  constexpr std::string_view kKilled = "Killed process ";
  const std::size_t killed = message.find(kKilled);
  if (killed == std::string_view::npos) return std::nullopt;
  const std::string_view rest = message.substr(killed + kKilled.size());
  const std::size_t open = rest.find(" (");
  // The search for ')' starts at " (", so a ')' earlier in the text is ignored; when open is npos
  // the search is wasted, but the next line rejects the entry anyway.
  const std::size_t close = rest.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  // For "Killed process 77 (murmurel) total-vm..." rest is "77 (murmurel) ...", open is 2, the pid
  // text is "77" and the name is "murmurel".
  const auto pid = number<long>(rest.substr(0, open));
  const std::string name(rest.substr(open + 2, close - open - 2));
  if (!pid || !isOurs(name)) return std::nullopt;
  // Only the logged time is available for a kernel message.
  const std::optional<SystemTime> time = microsecondsSinceEpoch(field(fields, "__REALTIME_TIMESTAMP"));
  if (!time) return std::nullopt;

  // The page size is expressed in kilobytes and kept at least 1 so that the division below cannot
  // be by zero; 4096-byte pages give 4.
  const long pageKilobytes = std::max(1L, ::sysconf(_SC_PAGESIZE) / 1024);
  // Missing parts count as 0: anon-rss 6000000, file-rss 2000 and shmem-rss 48 sum to 6002048 kB,
  // which with 4 kB pages is 1500512 pages.
  const std::uint64_t residentKilobytes =
      kilobytes(message, "anon-rss:") + kilobytes(message, "file-rss:") + kilobytes(message, "shmem-rss:");
  std::string content = "{\n  \"bug_type\" : \"oom-kill\",\n";
  content += "  \"timestamp\" : \"" + formatIso8601Seconds(*time) + "\",\n";
  content += "  \"largestProcess\" : " + jsonString(name) + ",\n";
  content += "  \"processes\" : [\n    {\n";
  content += "      \"name\" : " + jsonString(name) + ",\n";
  content += "      \"pid\" : " + std::to_string(*pid) + ",\n";
  content += "      \"rpages\" : " + std::to_string(residentKilobytes / static_cast<std::uint64_t>(pageKilobytes)) + "\n";
  content += "    }\n  ]\n}";
  return CrashReportCandidate{"JetsamEvent-" + fileNameTime(*time) + "-" + name + ".oom-kill",
                              "journal:" + std::string(locator), *time, std::move(content)};
}

std::vector<CrashReportCandidate> JournalCrashReportSource::candidates(SystemTime since, SystemTime until) const {
  sd_journal* opened = nullptr;
  const int result = options_.journalDirectory
                         ? sd_journal_open_directory(&opened, options_.journalDirectory->c_str(), 0)
                         : sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY);
  // A journal that cannot be opened, such as a missing folder, yields no reports rather than an
  // error.
  if (result < 0 || opened == nullptr) return {};
  std::unique_ptr<sd_journal, JournalCloser> journal(opened);
  // Field values longer than maxFieldBytes may come back cut short, which bounds the memory used
  // per entry.
  sd_journal_set_data_threshold(journal.get(), options_.maxFieldBytes);

  const std::string coredumps = "MESSAGE_ID=" + std::string(kCoredumpMessageId);
  // The disjunction makes the two matches alternatives: either the coredump message id or the
  // kernel transport.
  if (sd_journal_add_match(journal.get(), coredumps.c_str(), 0) < 0 || sd_journal_add_disjunction(journal.get()) < 0 ||
      sd_journal_add_match(journal.get(), "_TRANSPORT=kernel", 0) < 0) {
    return {};
  }
  const auto toMicroseconds = [](SystemTime time) {
    const auto count = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // Times before the epoch are clamped to 0 because the journal takes unsigned microseconds.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, count));
  };
  // The seek places the journal just before the first entry at or after since; the sd_journal_next
  // call below moves onto that entry.
  if (sd_journal_seek_realtime_usec(journal.get(), toMicroseconds(since)) < 0) return {};
  // Entries logged up to ten minutes after until are still read, so a crash that happened before
  // until but was logged later is found.
  const std::uint64_t lastLogged = toMicroseconds(until + kLoggingDelayAllowance);

  std::vector<CrashReportCandidate> found;
  // Every entry looked at counts toward maxEntries, including entries that are skipped or match
  // neither kind.
  for (std::size_t examined = 0; examined < options_.maxEntries && sd_journal_next(journal.get()) > 0; ++examined) {
    std::uint64_t realtime = 0;
    if (sd_journal_get_realtime_usec(journal.get(), &realtime) < 0) continue;
    // Reading stops at the first entry logged after the allowance.
    if (realtime > lastLogged) break;
    Fields fields;
    fields["__REALTIME_TIMESTAMP"] = std::to_string(realtime);
    for (const char* name : kFieldNames) {
      const void* data = nullptr;
      std::size_t length = 0;
      // A missing field is skipped; the data comes as "NAME=value", so only the text after the
      // first '=' is kept.
      if (sd_journal_get_data(journal.get(), name, &data, &length) < 0) continue;
      const std::string_view entry(static_cast<const char*>(data), length);
      const std::size_t equals = entry.find('=');
      if (equals != std::string_view::npos) fields[name] = std::string(entry.substr(equals + 1));
    }
    char* cursor = nullptr;
    std::string locator;
    // The cursor is allocated by sd-journal and must be released with free.
    if (sd_journal_get_cursor(journal.get(), &cursor) >= 0 && cursor != nullptr) {
      locator = cursor;
      ::free(cursor);
    }
    std::optional<CrashReportCandidate> report;
    // The coredump id is checked first, so an entry with that id is never read as a kernel
    // message.
    if (field(fields, "MESSAGE_ID") == kCoredumpMessageId) {
      report = coredumpReport(fields, locator);
    } else if (field(fields, "_TRANSPORT") == "kernel") {
      report = outOfMemoryReport(fields, locator);
    }
    if (report) found.push_back(std::move(*report));
  }
  return found;
}

}  // namespace murmurel
