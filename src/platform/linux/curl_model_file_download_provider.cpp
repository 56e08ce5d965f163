/*
 * Downloads a model file over HTTPS with libcurl into a private folder, writing straight into a
 * freshly created, locked file, and bounds the size, the redirects, the total time and the time
 * without data. download opens the folder or creates it, removes leftover download files that no
 * live transfer holds locked, creates the target file, runs the transfer and closes the file; on
 * any failure it deletes the file, logs and rethrows. The transfer drives an easy handle through a
 * multi handle on the calling thread, and the header and write callbacks share a DownloadTransfer
 * with the loop, which reads its last activity for the idle check. throwIfDownloadFailed then
 * turns the way the loop ended into the caller's exception.
 */
#include "platform/linux/curl_model_file_download_provider.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "local_model/provisioning/local_model_downloaded_file_adoption.h"
#include "local_model/provisioning/local_model_uuid_text.h"

namespace murmurel {
namespace {

constexpr long kReceiveBufferBytes = 256 * 1024;

// The constructor calls this, so curl's global setup runs once per process before any handle
// exists.
void initializeCurlForDownloads() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct DownloadEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct DownloadMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct DownloadListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one transfer shares with curl's callbacks, which run on the calling thread.
struct DownloadTransfer {
  FileSystem& fileSystem;
  // Borrowed: runTransfer receives it from download, whose UniqueFd closes it.
  int fd = -1;
  std::int64_t maximumBytes = 0;
  CURL* easy = nullptr;
  ModelFileDownloadProgressGate& gate;
  std::int64_t written = 0;
  std::optional<std::int64_t> refusedAt = std::nullopt;  // bytes that would have passed the bound
  // Set by a failed write; holds EIO when the write returned zero bytes without an error.
  int writeErrno = 0;
  std::optional<std::int64_t> announcedBytes = std::nullopt;  // the latest answer's Content-Length
  // The provider's uptime clock; the idle time-out counts from the last byte on it.
  const Clock& uptime;
  // Initialised from uptime, which is declared above it; members are initialised in declaration
  // order, so uptime must stay before this field.
  Clock::Instant lastActivity = uptime.now();
};

// Keeps the size the latest answer announced: curl forgets it when it refuses the size.
std::size_t readDownloadHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<DownloadTransfer*>(user);
  const std::size_t bytes = size * count;
  transfer->lastActivity = transfer->uptime.now();
  const std::string_view line(data, bytes);
  constexpr std::string_view kLength = "content-length:";
  if (line.starts_with("HTTP/")) {
    transfer->announcedBytes.reset();
  } else if (line.size() > kLength.size() &&
             std::equal(kLength.begin(), kLength.end(), line.begin(),
                        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view value = line.substr(kLength.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::int64_t announced = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
    // A value without digits leaves announcedBytes as it was.
    if (error == std::errc() && end != value.data()) transfer->announcedBytes = announced;
  }
  return bytes;
}

std::size_t writeDownloadedBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<DownloadTransfer*>(user);
  const std::size_t bytes = size * count;
  // The bound is checked before anything is written. With maximumBytes 1000 and written 900, a
  // 200-byte block sets refusedAt to 1100 and returns 0.
  if (static_cast<std::uint64_t>(bytes) > static_cast<std::uint64_t>(transfer->maximumBytes - transfer->written)) {
    // A short count ends the transfer: nothing beyond the bound reaches the disk.
    transfer->refusedAt = transfer->written + static_cast<std::int64_t>(bytes);
    return 0;
  }
  std::size_t done = 0;
  // FileSystem::write may write less than it was asked to, so the remainder is written again; a
  // negative count carries the error number negated, and returning 0 makes curl end the transfer
  // with a write error.
  while (done < bytes) {
    const ssize_t count = transfer->fileSystem.write(transfer->fd, data + done, bytes - done);
    if (count <= 0) {
      transfer->writeErrno = count < 0 ? static_cast<int>(-count) : EIO;
      return 0;
    }
    done += static_cast<std::size_t>(count);
  }
  transfer->written += static_cast<std::int64_t>(bytes);
  transfer->lastActivity = transfer->uptime.now();
  // -1 stands for an unknown length, both when curl knows no length and when the query fails; the
  // gate receives it as it is.
  curl_off_t expected = -1;
  if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK) expected = -1;
  transfer->gate.bytesWritten(transfer->written, static_cast<std::int64_t>(expected));
  return bytes;
}

// Installed as the resolver-start callback when the system resolver is off; a nonzero return makes
// curl abort the lookup, so host names can be reached only through the CURLOPT_RESOLVE entries.
int refuseNameLookup(void*, void*, void*) { return 1; }

template <typename T>
void setDownloadOption(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  // A rejected option is reported as an unknown transfer error that carries curl's text.
  if (code != CURLE_OK) throw ModelFileTransferException(ModelFileTransferErrorCode::unknown, curl_easy_strerror(code));
}

// osErrno separates an unreachable network (ENETUNREACH) from a host that could not be connected
// to; every code not listed maps to unknown.
ModelFileTransferErrorCode transferErrorCode(CURLcode code, long osErrno) {
  using Code = ModelFileTransferErrorCode;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST: return Code::cannotFindHost;
    case CURLE_COULDNT_RESOLVE_PROXY: return Code::dnsLookupFailed;
    case CURLE_COULDNT_CONNECT:
      return osErrno == ENETUNREACH ? Code::notConnectedToInternet : Code::cannotConnectToHost;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Code::networkConnectionLost;
    case CURLE_URL_MALFORMAT: return Code::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return Code::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS: return Code::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR: return Code::badServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_SHUTDOWN_FAILED: return Code::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return Code::serverCertificateUntrusted;
    default: return Code::unknown;
  }
}

// The host of the address, "unknown" when it has none or cannot be read.
std::string hostOf(const std::string& url) {
  // The parser owns part; curl_free also runs when part is still null because parsing or the host
  // lookup failed.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return "unknown";
  std::string host = "unknown";
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr && part[0] != '\0') {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

// Turns a caught exception into log text; an exception that is not a std::exception gets a fixed
// text.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown error";
  }
}

// Whether `name` is the prefix and a UUID in lower case, exactly.
bool isNamedAsModelDownload(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view uuid = name.substr(prefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct LeftoverDownloads {
  std::size_t files = 0;
  std::int64_t bytes = 0;
};

// Removes the leftovers in the folder `folderFd` (see removeLeftoverDownloads).
LeftoverDownloads removeLeftoverModelDownloadsIn(FileSystem& fileSystem, int folderFd) {
  LeftoverDownloads removed;
  const int streamFd = fileSystem.duplicateCloseOnExec(folderFd);
  if (streamFd < 0) return removed;
  DIR* stream = nullptr;
  if (fileSystem.fdopendir(streamFd, &stream) < 0) {
    fileSystem.close(streamFd);
    return removed;
  }
  std::vector<std::string> candidates;
  for (;;) {
    struct dirent* entry = nullptr;
    if (fileSystem.readdir(stream, &entry) < 0 || entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (isNamedAsModelDownload(name, CurlModelFileDownloadProvider::kDownloadNamePrefix) ||
        isNamedAsModelDownload(name, kAdoptedDownloadNamePrefix)) {
      candidates.emplace_back(name);
    }
  }
  fileSystem.closedir(stream);

  for (const std::string& name : candidates) {
    // Opened without following a link and without waiting on a FIFO; everything after
    // is decided on what was opened.
    const int opened = fileSystem.openAt(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) continue;
    UniqueFd file(fileSystem, opened);
    struct stat opens {};
    // Only a regular file owned by the effective user and with a single link is removed, so no
    // file that has another name loses one here.
    if (fileSystem.fstat(file.get(), &opens) != 0 || !S_ISREG(opens.st_mode) || opens.st_uid != ::geteuid() ||
        opens.st_nlink != 1) {
      continue;
    }
    // A download in progress, here or in another process, holds its file locked.
    if (fileSystem.flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    // The name is looked up again and must still refer to the file that was opened and locked; if
    // it was replaced in the meantime, unlinking it would remove some other file, so it is
    // skipped.
    if (fileSystem.fstatAt(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opens.st_dev ||
        named.st_ino != opens.st_ino) {
      continue;
    }
    // Only a successful unlink is counted, with the size taken from the stat made when the file
    // was opened.
    if (fileSystem.unlinkAt(folderFd, name.c_str(), 0) == 0) {
      ++removed.files;
      removed.bytes += opens.st_size;
    }
  }
  return removed;
}

void logRemovedModelDownloads(Logger& logger, const LeftoverDownloads& removed) {
  if (removed.files == 0) return;
  logger.info(Logger::Component::service, "model_download_leftovers_removed",
              {{"count", removed.files}, {"bytes", removed.bytes}});
}

// Builds the CURLOPT_RESOLVE list; an empty vector yields a null list, which configureDownload
// then leaves unset. Each append returns the new head, and the old head is released into it rather
// than freed.
std::unique_ptr<curl_slist, DownloadListDeleter> downloadResolveList(const std::vector<std::string>& entries) {
  std::unique_ptr<curl_slist, DownloadListDeleter> list;
  for (const auto& entry : entries) {
    curl_slist* extended = curl_slist_append(list.get(), entry.c_str());
    if (extended == nullptr) throw std::bad_alloc();
    list.release();
    list.reset(extended);
  }
  return list;
}

// A plain GET to https addresses only, with every check on and the bound on the size.
void configureDownload(CURL* handle, const CurlModelFileDownloadProvider::Options& options, const std::string& url,
                       curl_slist* resolve, DownloadTransfer& transfer, char* errorText) {
  setDownloadOption(handle, CURLOPT_URL, url.c_str());
  setDownloadOption(handle, CURLOPT_HTTPGET, 1L);
  setDownloadOption(handle, CURLOPT_PROTOCOLS_STR, "https");
  setDownloadOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are followed up to maximumRedirects, and each hop is held to https by the redirect
  // protocol list above.
  setDownloadOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
  setDownloadOption(handle, CURLOPT_MAXREDIRS, options.maximumRedirects);
  setDownloadOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  setDownloadOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caFile) setDownloadOption(handle, CURLOPT_CAINFO, options.caFile->c_str());
  if (resolve != nullptr) setDownloadOption(handle, CURLOPT_RESOLVE, resolve);
  if (!options.useSystemResolver) setDownloadOption(handle, CURLOPT_RESOLVER_START_FUNCTION, refuseNameLookup);
  // The connection phase shares its limit with the idle time-out; CURLOPT_TIMEOUT_MS below bounds
  // the whole transfer.
  setDownloadOption(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.idleTimeout.count()));
  setDownloadOption(handle, CURLOPT_TIMEOUT_MS,
                    static_cast<long>(std::chrono::milliseconds(options.transferTimeout).count()));
  // A size announced beyond the bound is refused before the body starts.
  setDownloadOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maximumBytes));
  setDownloadOption(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  setDownloadOption(handle, CURLOPT_NOSIGNAL, 1L);
  setDownloadOption(handle, CURLOPT_WRITEFUNCTION, writeDownloadedBytes);
  setDownloadOption(handle, CURLOPT_WRITEDATA, &transfer);
  setDownloadOption(handle, CURLOPT_HEADERFUNCTION, readDownloadHeader);
  setDownloadOption(handle, CURLOPT_HEADERDATA, &transfer);
  setDownloadOption(handle, CURLOPT_ERRORBUFFER, errorText);
}

// How the transfer's loop ended.
struct DownloadLoopEnd {
  bool cancelled = false;
  bool multiFailed = false;
  bool idle = false;
  CURLcode result = CURLE_OK;
};

// Runs the transfer on the calling thread until it ends, goes quiet for `idleTimeout`
// (counted from the start or the last byte) or the token is stopped: a stop, from any
// thread, wakes the poll at once.
DownloadLoopEnd runDownloadLoop(const std::stop_token& token, CURLM* multi, CURL* handle,
                                const DownloadTransfer& transfer, std::chrono::milliseconds idleTimeout) {
  DownloadLoopEnd end;
  std::atomic<bool> cancelled = false;
  {
    const std::stop_callback onStop(token, [&cancelled, multi] {
      cancelled = true;
      curl_multi_wakeup(multi);
    });
    int running = 1;
    for (;;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        end.multiFailed = true;
        break;
      }
      if (running == 0 || cancelled) break;
      const auto quiet =
          std::chrono::duration_cast<std::chrono::milliseconds>(transfer.uptime.now() - transfer.lastActivity);
      if (quiet >= idleTimeout) {
        end.idle = true;
        break;
      }
      // The poll waits no longer than the idle time still left, and never more than one second.
      // With an idle time-out of 30000 ms and 29500 ms of quiet, it waits 500 ms, plus 1 ms so
      // that the next check sees the full time elapsed rather than just short of it.
      const auto wait = std::min<std::chrono::milliseconds>(idleTimeout - quiet, std::chrono::seconds(1));
      if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()) + 1, nullptr) != CURLM_OK) {
        end.multiFailed = true;
        break;
      }
      if (cancelled) break;
    }
    // After a multi failure, curl's per-transfer result is not read and stays CURLE_OK.
    if (!end.multiFailed) {
      int pending = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) end.result = message->data.result;
      }
    }
  }
  // Read once the callback is gone: a stop up to here still counts.
  end.cancelled = cancelled;
  return end;
}

// The loop's end as the caller's error, in order: a stop, the loop's own failure, the
// idle time-out, the size bound, a failed write, then curl's result.
void throwIfDownloadFailed(const DownloadLoopEnd& end, const DownloadTransfer& transfer, CURL* handle,
                           const char* errorText, std::chrono::milliseconds idleTimeout) {
  if (end.cancelled) throw CancellationError{};
  if (end.multiFailed) throw ModelFileTransferException(ModelFileTransferErrorCode::unknown, "transfer failed");
  if (end.idle) {
    throw ModelFileTransferException(ModelFileTransferErrorCode::timedOut,
                                     "nothing received for " + std::to_string(idleTimeout.count()) + " ms");
  }
  if (transfer.refusedAt) {
    throw ModelFileDownloadException(
        ModelFileDownloadError::unexpectedFileSize(transfer.maximumBytes, *transfer.refusedAt));
  }
  if (end.result == CURLE_FILESIZE_EXCEEDED) {
    throw ModelFileDownloadException(
        ModelFileDownloadError::unexpectedFileSize(transfer.maximumBytes, transfer.announcedBytes.value_or(-1)));
  }
  if (transfer.writeErrno != 0) {
    throw std::system_error(transfer.writeErrno, std::generic_category(), "write downloaded file");
  }
  if (end.result != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
    throw ModelFileTransferException(transferErrorCode(end.result, osErrno),
                                     errorText[0] != '\0' ? errorText : curl_easy_strerror(end.result));
  }
}

}  // namespace

CurlModelFileDownloadProvider::CurlModelFileDownloadProvider(Options options, FileSystem& fileSystem, Logger& logger,
                                                             const Clock& uptime)
    : options_(std::move(options)), fileSystem_(fileSystem), logger_(logger), uptime_(uptime) {
  // Runs curl's global setup before the first download can make a handle.
  initializeCurlForDownloads();
}

ModelFileDownloadResult CurlModelFileDownloadProvider::download(std::stop_token token, const std::string& url,
                                                                std::int64_t maximumBytes, const Progress& progress) {
  const std::string host = hostOf(url);
  logger_.info(Logger::Component::service, "model_file_download_started", {{"host", host}});
  ModelFileDownloadProgressGate gate(uptime_, options_.minimumProgressInterval, progress);

  // The folder may still be empty when the catch runs; fileName stays empty until the file exists,
  // so the catch removes only a file this call created.
  UniqueFd folder;
  std::string fileName;
  std::optional<long> status;
  try {
    folder = openDownloadFolder();
    logRemovedModelDownloads(logger_, removeLeftoverModelDownloadsIn(fileSystem_, folder.get()));
    UniqueFd file = createDownloadedFile(folder, fileName);
    // A negative bound becomes 0, so the first body byte is refused.
    status = runTransfer(token, url, file.get(), std::max<std::int64_t>(maximumBytes, 0), gate);
    // The file is closed explicitly so that an error reported by close fails the download instead
    // of being lost in a destructor; closing also releases the lock.
    if (const int closed = file.close(); closed != 0) throwFileSystemError(closed, "close downloaded file");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!fileName.empty()) fileSystem_.unlinkAt(folder.get(), fileName.c_str(), 0);
    const auto counters = gate.counters();
    const nlohmann::json received{{"host", host},
                                  {"received_bytes", counters.receivedBytes},
                                  {"progress_callbacks", counters.callbackCount}};
    // A stop is the caller's wish (the quit, a phase that ends), not a fault of the
    // transfer; whoever stopped it says why.
    if (isCancellation(error)) {
      logger_.info(Logger::Component::service, "model_file_download_stopped", received);
    } else {
      logger_.log(Logger::Level::warn, Logger::Component::service, "model_file_download_failed", describe(error),
                  received);
    }
    throw;
  }

  const auto counters = gate.counters();
  logger_.info(Logger::Component::service, "model_file_download_finished",
               {{"host", host},
                {"status", status.value_or(-1)},
                {"received_bytes", counters.receivedBytes},
                {"progress_callbacks", counters.callbackCount},
                {"published_callbacks", counters.publishedCount}});
  // The status is absent when curl got no HTTP response code.
  return {options_.downloadFolder / fileName, status ? std::optional<int>(static_cast<int>(*status)) : std::nullopt};
}

UniqueFd CurlModelFileDownloadProvider::openDownloadFolder() const {
  // The folder is ours alone: made 0700 where missing, narrowed back where it was not.
  const std::filesystem::path& path = options_.downloadFolder;
  // A relative path is refused, because it would depend on the working directory.
  if (!path.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "download folder");
  createPrivateFolders(fileSystem_, path);
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  const int opened = fileSystem_.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) throwFileSystemError(opened, "open download folder");
  UniqueFd folder(fileSystem_, opened);
  struct stat folderStatus {};
  if (const int result = fileSystem_.fstat(folder.get(), &folderStatus); result != 0) {
    throwFileSystemError(result, "inspect download folder");
  }
  if (folderStatus.st_uid != ::geteuid()) throw std::system_error(EPERM, std::generic_category(), "download folder");
  // For example, mode 0755 gives 0755 & 0077 = 0055, which is not zero, so the folder is narrowed
  // to 0700.
  if ((folderStatus.st_mode & 0077) != 0) {
    if (const int result = fileSystem_.fchmod(folder.get(), 0700); result != 0) {
      throwFileSystemError(result, "protect download folder");
    }
  }
  return folder;
}

UniqueFd CurlModelFileDownloadProvider::createDownloadedFile(const UniqueFd& folder, std::string& fileName) const {
  // A random UUID together with O_EXCL means an existing name makes creation fail instead of
  // reusing the file; the name matches what the leftover clean-up looks for.
  const std::string name = std::string(kDownloadNamePrefix) + lowercaseUuidText(Uuid::random());
  const int created =
      fileSystem_.openAt(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created < 0) throwFileSystemError(created, "create downloaded file");
  // Set only after the file exists, so the failure path in download never unlinks a name this call
  // did not create.
  fileName = name;
  UniqueFd file(fileSystem_, created);
  // Held until the file is closed: the file is in use, and no clean-up removes it.
  // Where the volume has no such locks, the clean-up cannot take one either and
  // leaves every file alone.
  (void)fileSystem_.flock(file.get(), LOCK_EX | LOCK_NB);
  return file;
}

std::optional<long> CurlModelFileDownloadProvider::runTransfer(const std::stop_token& token, const std::string& url,
                                                               int fd, std::int64_t maximumBytes,
                                                               ModelFileDownloadProgressGate& gate) const {
  std::unique_ptr<CURL, DownloadEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, DownloadMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw std::bad_alloc();
  // The list outlives the transfer because it is declared before the Remover and the loop that use
  // it.
  const auto resolve = downloadResolveList(options_.resolve);

  DownloadTransfer transfer{
      .fileSystem = fileSystem_, .fd = fd, .maximumBytes = maximumBytes, .easy = easy.get(), .gate = gate, .uptime = uptime_};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  configureDownload(handle, options_, url, resolve.get(), transfer, errorText);

  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) throw std::bad_alloc();
  // Declared after easy, multi and resolve, so it is destroyed first and the handle is detached
  // before any of them is freed.
  struct Remover {
    CURLM* multi;
    CURL* easy;
    ~Remover() { curl_multi_remove_handle(multi, easy); }
  } remover{multi.get(), handle};
  const DownloadLoopEnd end = runDownloadLoop(token, multi.get(), handle, transfer, options_.idleTimeout);
  throwIfDownloadFailed(end, transfer, handle, errorText, options_.idleTimeout);

  long responseCode = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
  // A status such as 404 is not an error here: the body has already been written to the file, and
  // the status is returned for the caller to judge. A code of 0 means no HTTP answer and becomes
  // nullopt.
  return responseCode > 0 ? std::optional<long>(responseCode) : std::nullopt;
}

// Unlike download, this neither creates the folder nor narrows its mode: a relative, missing or
// foreign folder gives 0, as does any std::exception. The count of removed files is returned.
std::size_t CurlModelFileDownloadProvider::removeLeftoverDownloads() const {
  try {
    const std::filesystem::path& path = options_.downloadFolder;
    if (!path.is_absolute()) return 0;
    const int opened = fileSystem_.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return 0;
    UniqueFd folder(fileSystem_, opened);
    struct stat folderStatus {};
    if (fileSystem_.fstat(folder.get(), &folderStatus) != 0 || folderStatus.st_uid != ::geteuid()) return 0;
    const LeftoverDownloads removed = removeLeftoverModelDownloadsIn(fileSystem_, folder.get());
    logRemovedModelDownloads(logger_, removed);
    return removed.files;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace murmurel
