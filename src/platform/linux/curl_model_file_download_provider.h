#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/file_system.h"
#include "local_model/provisioning/model_file_download_providing.h"

namespace murmurel {

class Logger;

// Model-file downloads through libcurl. Each call runs one transfer on the calling
// thread: a plain HTTPS GET (no headers of ours, no cookies, no credentials), redirects
// followed to https addresses only and never remembered (the next call starts again
// from the address it is given), certificate and host-name checks always on. The body
// is written as it arrives into a new file "murmurel-model-download-<uuid>" (created
// exclusively, 0600, never through a link) in `downloadFolder`, a folder of this user
// that grants nothing to anyone else; it should sit on the model store's volume so the
// import can clone the file instead of copying it, and never on a memory-backed /tmp.
//
// A transfer ends when nothing arrives for `idleTimeout`, after `transferTimeout` in
// all, when more bytes than the caller's bound are announced or arrive, or at once when
// the caller's stop token is stopped (from any thread); any failure removes the file
// before the call returns. The log has the start of each download and its end: finished
// or stopped (the token) at info, failed at warn, each with the bytes received.
//
// A process killed mid-transfer (or a power loss) cannot remove its file, which may
// hold gigabytes: each download first removes such leftovers from the folder, and so
// does removeLeftoverDownloads, which the application calls at launch. A file is in use
// while its download holds a lock on it (flock), which a killed process no longer does.
class CurlModelFileDownloadProvider final : public ModelFileDownloadProviding {
 public:
  // The start of every downloaded file's name; a UUID in lower case follows.
  static constexpr std::string_view kDownloadNamePrefix = "murmurel-model-download-";

  struct Options {
    std::filesystem::path downloadFolder;
    // No byte for this long (while connecting, waiting for the answer or receiving it)
    // ends the transfer as timed out.
    std::chrono::milliseconds idleTimeout{60'000};
    std::chrono::seconds transferTimeout{43'200};
    std::chrono::milliseconds minimumProgressInterval{200};
    long maximumRedirects = 5;
    // Certificate authorities to trust instead of the system's (tests only).
    std::optional<std::filesystem::path> caFile;
    // curl's resolve list: "host:port:address" entries answered without a lookup.
    std::vector<std::string> resolve;
    // false: a name outside `resolve` does not resolve at all (tests: no DNS traffic).
    bool useSystemResolver = true;
  };

  // `uptime` times the progress throttle. Every collaborator is borrowed.
  CurlModelFileDownloadProvider(Options options, FileSystem& fileSystem, Logger& logger, const Clock& uptime);

  ModelFileDownloadResult download(std::stop_token token, const std::string& url, std::int64_t maximumBytes,
                                   const Progress& progress) override;

  // Removes from the download folder what interrupted downloads left there: entries
  // named as downloads and their adoption name them (the prefix and a UUID, exactly)
  // that are regular files of this user with one link and that no download holds
  // locked. Nothing is followed through a link, and nothing of another name, type or
  // owner is touched; a folder that is missing or not this user's is left alone. Logs
  // what it removed; never throws. Answers how many files went.
  std::size_t removeLeftoverDownloads() const;

 private:
  // The steps of a download, in order. The folder is opened (made private where it was
  // not) and cleared of leftovers, the file created in it and locked (its name given to
  // the caller as soon as it exists, so a later failure removes it), then the transfer
  // runs and gives the answer's status.
  UniqueFd openDownloadFolder() const;
  UniqueFd createDownloadedFile(const UniqueFd& folder, std::string& fileName) const;
  std::optional<long> runTransfer(const std::stop_token& token, const std::string& url, int fd,
                                  std::int64_t maximumBytes, ModelFileDownloadProgressGate& gate) const;

  Options options_;
  FileSystem& fileSystem_;
  Logger& logger_;
  const Clock& uptime_;
};

}  // namespace murmurel
