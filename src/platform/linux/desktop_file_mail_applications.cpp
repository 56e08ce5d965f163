/*
 * Finds the desktop's mail clients by reading freedesktop desktop files and matches windows
 * against them. isMailApplication takes mutex_ and calls refreshIfChanged, which compares each
 * data folder's applications time stamp with those of the last scan and calls scan on any
 * difference. scan walks the folders in order and parses each .desktop file with
 * parseDesktopEntry. For each visible Application entry that lists the mailto scheme handler, it
 * keeps a Handler of lower-cased names. handlers_ and scannedStamps_ are the shared state, and the
 * shown code touches them only with mutex_ held.
 */
#include "platform/linux/desktop_file_mail_applications.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "diagnostics/logger.h"

namespace murmurel {

namespace {

// ASCII-only lower-casing: bytes outside 'A'..'Z', including every byte of a multibyte UTF-8
// sequence, pass through unchanged, so "KMail-Main" becomes "kmail-main".
std::string lowercased(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

// Strips spaces and tabs at both ends but '\r' only at the end, which removes the carriage return
// of CRLF line endings.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The first word of an Exec line, unquoted, after an "env VAR=value" prefix.
std::string programOf(std::string_view exec) {
  // Splits on unquoted single spaces; a double quote toggles quoting and is dropped, and a
  // backslash escapes the next character only inside quotes. "env GDK_BACKEND=x11 evolution %U"
  // gives [env, GDK_BACKEND=x11, evolution, %U], and "/usr/bin/thunderbird %u" gives
  // "thunderbird".
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && quoted && i + 1 < exec.size()) {
      word.push_back(exec[++i]);
    } else if (c == ' ' && !quoted) {
      // Runs of spaces yield no empty words, because only a non-empty word is pushed.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  std::size_t first = 0;
  // Compares only the file name, so "/usr/bin/env" is skipped as well; every following word
  // containing '=' is taken as an assignment.
  if (!words.empty() && std::filesystem::path(words[0]).filename() == "env") {
    first = 1;
    while (first < words.size() && words[first].find('=') != std::string::npos) ++first;
  }
  // An empty line, or one holding only env and assignments, gives "", which the caller's add()
  // ignores.
  if (first >= words.size()) return "";
  return std::filesystem::path(words[first]).filename().string();
}

}  // namespace

// Returns the last value seen for each known key of the [Desktop Entry] group and ignores unknown
// keys. Keys in other groups are checked for form but not read. problem is written only on
// failure.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string& problem) {
  if (!isValidUtf8(text)) {
    problem = "not UTF-8";
    return std::nullopt;
  }
  DesktopEntry entry;
  bool sawGroup = false;
  bool inEntry = false;
  bool sawEntry = false;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  // The `<=` reads a last line that has no newline. A text ending in '\n' yields one extra empty
  // line, which is skipped, and empty text makes a single empty pass that ends in the "no group"
  // error.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        problem = "line " + std::to_string(lineNumber) + ": unterminated group header";
        return std::nullopt;
      }
      const std::string_view group = line.substr(1, line.size() - 2);
      // The Desktop Entry group comes first; a second one is an error.
      if (group == "Desktop Entry" && (sawGroup || sawEntry)) {
        problem = sawEntry ? "two [Desktop Entry] groups" : "[Desktop Entry] is not the first group";
        return std::nullopt;
      }
      // A later group switches inEntry off, so its keys are still required to contain '=' but are
      // not read.
      inEntry = group == "Desktop Entry";
      sawEntry = sawEntry || inEntry;
      sawGroup = true;
      continue;
    }
    const std::size_t equals = line.find('=');
    // A key line before any group header is rejected, like a line without '='.
    if (equals == std::string_view::npos || !sawGroup) {
      problem = "line " + std::to_string(lineNumber) + ": not a key";
      return std::nullopt;
    }
    if (!inEntry) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Type") {
      entry.type = value;
    } else if (key == "Exec") {
      entry.exec = value;
    } else if (key == "StartupWMClass") {
      entry.startupWmClass = value;
    } else if (key == "Hidden") {
      // Only the exact value "true" hides the entry; any other value, such as "True", leaves it
      // visible.
      entry.hidden = value == "true";
    } else if (key == "MimeType") {
      // A repeated MimeType key replaces the earlier list.
      // "message/rfc822;x-scheme-handler/mailto;" gives two types, and the trailing ';' or a blank
      // item adds nothing.
      entry.mimeTypes.clear();
      std::size_t from = 0;
      while (from < value.size()) {
        std::size_t semicolon = value.find(';', from);
        if (semicolon == std::string_view::npos) semicolon = value.size();
        const std::string_view type = trimmed(value.substr(from, semicolon - from));
        if (!type.empty()) entry.mimeTypes.emplace_back(type);
        from = semicolon + 1;
      }
    }
  }
  if (!sawEntry) {
    problem = "no [Desktop Entry] group";
    return std::nullopt;
  }
  return entry;
}

DesktopFileMailApplications::DesktopFileMailApplications(Logger& logger, Options options)
    : options_(std::move(options)), logger_(logger) {}

// A window with neither a class nor an instance name has no names to compare, so it is never a
// mail client.
bool DesktopFileMailApplications::isMailApplication(const FrontmostApplication& application) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  std::vector<std::string> windowNames;
  if (application.className) windowNames.push_back(lowercased(*application.className));
  if (application.instanceName) windowNames.push_back(lowercased(*application.instanceName));
  for (const Handler& handler : handlers_) {
    for (const std::string& name : windowNames) {
      if (std::find(handler.names.begin(), handler.names.end(), name) != handler.names.end()) return true;
    }
  }
  return false;
}

void DesktopFileMailApplications::refreshIfChanged() {
  // A file added, removed or renamed changes its folder's time stamp; one edited in
  // place (rare for installed applications) is picked up with the next such change.
  std::vector<std::filesystem::file_time_type> stamps;
  for (const auto& folder : options_.dataFolders) {
    std::error_code error;
    // On error, last_write_time returns file_time_type::min(), so a missing folder keeps a steady
    // stamp, and its later creation counts as a change.
    stamps.push_back(std::filesystem::last_write_time(folder / "applications", error));
  }
  // scannedStamps_ starts empty, so the first call always scans.
  if (scannedStamps_ == stamps) return;
  scannedStamps_ = std::move(stamps);
  scan();
}

void DesktopFileMailApplications::scan() {
  handlers_.clear();
  // The first folder that yields an id claims it. This holds even when that file is then skipped,
  // hidden or handles no mailto, so a user's copy hides the system one.
  std::set<std::string> seenIds;
  std::size_t files = 0;
  for (const auto& folder : options_.dataFolders) {
    const std::filesystem::path applications = folder / "applications";
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(applications, error);
    if (error) continue;  // a data folder without applications is normal
    // An error while iterating is logged, ends this folder only, and the scan moves on to the next
    // folder.
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (error) {
        logger_.log(Logger::Level::warn, Logger::Component::service, "Desktop files unreadable",
                    {{"path", applications.string()}, {"error", error.message()}});
        break;
      }
      // A directory below depth 4 is still listed but not entered, so entries of depth 5 are the
      // deepest visited.
      if (it.depth() > 4) it.disable_recursion_pending();
      const std::filesystem::path& path = it->path();
      // Other files and entries that are not regular files, such as dangling links, are passed
      // over without a log entry and are not counted. is_regular_file follows symlinks, so a link
      // to a regular file counts.
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      // The 4097th counted file ends the whole scan, and the handlers found up to then stay in
      // use.
      if (++files > kMaxFiles) {
        logger_.log(Logger::Level::warn, Logger::Component::service, "Desktop files: too many, the rest is skipped",
                    {{"max_files", kMaxFiles}});
        return;
      }
      // The desktop file id: its path below "applications" with '/' turned into '-'.
      std::string id = path.lexically_relative(applications).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!seenIds.insert(id).second) continue;  // hidden by an earlier folder

      auto skip = [&](const std::string& reason) {
        logger_.log(Logger::Level::warn, Logger::Component::service, "Desktop file skipped",
                    {{"path", path.string()}, {"reason", reason}});
      };
      const std::uintmax_t size = it->file_size(error);
      if (error) {
        skip(error.message());
        continue;
      }
      if (size > kMaxFileBytes) {
        skip("larger than " + std::to_string(kMaxFileBytes) + " bytes");
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      std::string text;
      if (in) {
        text.resize(static_cast<std::size_t>(size));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Shrinks the text to what was actually read when the file became shorter after its size
        // was taken.
        text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      }
      // A short read sets eof as well as fail and is accepted. Only a stream that failed without
      // reaching end of file, such as one that could not be opened, counts as unreadable.
      if (!in && !in.eof()) {
        skip("unreadable");
        continue;
      }
      std::string problem;
      std::optional<DesktopEntry> entry = parseDesktopEntry(text, problem);
      if (!entry) {
        skip(problem);
        continue;
      }
      if (entry->hidden || entry->type != "Application") continue;
      // The MIME type is compared case-insensitively, so "X-Scheme-Handler/MailTo" matches.
      const bool handlesMailto = std::any_of(entry->mimeTypes.begin(), entry->mimeTypes.end(), [](const std::string& t) {
        return lowercased(t) == "x-scheme-handler/mailto";
      });
      if (!handlesMailto) continue;
      Handler handler;
      handler.id = id;
      auto add = [&handler](std::string_view name) {
        if (!name.empty()) handler.names.push_back(lowercased(name));
      };
      add(entry->startupWmClass);
      add(id);
      // Adds the part after the last dot of a reverse-DNS id, so "org.mozilla.Thunderbird"
      // contributes "thunderbird"; an id without a dot adds nothing more.
      if (const std::size_t dot = id.rfind('.'); dot != std::string::npos) add(std::string_view(id).substr(dot + 1));
      add(programOf(entry->exec));
      handlers_.push_back(std::move(handler));
    }
  }
}

}  // namespace murmurel
