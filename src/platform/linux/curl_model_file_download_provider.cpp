#include "platform/linux/curl_model_file_download_provider.h"

#include <curl/curl.h>
#include <fcntl.h>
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
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "local_model/provisioning/local_model_uuid_text.h"

namespace murmurel {
namespace {

constexpr long kReceiveBufferBytes = 256 * 1024;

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

// What the transfer thread shares with curl's callbacks; read by the caller only after
// the thread was joined.
struct DownloadTransfer {
  FileSystem& fileSystem;
  int fd = -1;
  std::int64_t maximumBytes = 0;
  CURL* easy = nullptr;
  ModelFileDownloadProgressGate& gate;
  std::int64_t written = 0;
  std::optional<std::int64_t> refusedAt = std::nullopt;  // bytes that would have passed the bound
  int writeErrno = 0;
  std::optional<std::int64_t> announcedBytes = std::nullopt;  // the latest answer's Content-Length
  // The provider's uptime clock; the idle time-out counts from the last byte on it.
  const Clock& uptime;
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
    if (error == std::errc() && end != value.data()) transfer->announcedBytes = announced;
  }
  return bytes;
}

std::size_t writeDownloadedBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<DownloadTransfer*>(user);
  const std::size_t bytes = size * count;
  if (static_cast<std::uint64_t>(bytes) > static_cast<std::uint64_t>(transfer->maximumBytes - transfer->written)) {
    // A short count ends the transfer: nothing beyond the bound reaches the disk.
    transfer->refusedAt = transfer->written + static_cast<std::int64_t>(bytes);
    return 0;
  }
  std::size_t done = 0;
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
  curl_off_t expected = -1;
  if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK) expected = -1;
  transfer->gate.bytesWritten(transfer->written, static_cast<std::int64_t>(expected));
  return bytes;
}

int refuseNameLookup(void*, void*, void*) { return 1; }

template <typename T>
void setDownloadOption(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw ModelFileTransferException(ModelFileTransferErrorCode::unknown, curl_easy_strerror(code));
}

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

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

CurlModelFileDownloadProvider::CurlModelFileDownloadProvider(Options options, FileSystem& fileSystem, Logger& logger,
                                                             const Clock& uptime)
    : options_(std::move(options)), fileSystem_(fileSystem), logger_(logger), uptime_(uptime) {
  initializeCurlForDownloads();
}

ModelFileDownloadResult CurlModelFileDownloadProvider::download(std::stop_token token, const std::string& url,
                                                                std::int64_t maximumBytes, const Progress& progress) {
  const std::string host = hostOf(url);
  logger_.info(Logger::Component::service, "model_file_download_started", {{"host", host}});
  ModelFileDownloadProgressGate gate(uptime_, options_.minimumProgressInterval, progress);

  UniqueFd folder;
  std::string fileName;
  std::optional<long> status;
  try {
    // The folder is ours alone: made 0700 where missing, narrowed back where it was not.
    const std::filesystem::path& path = options_.downloadFolder;
    if (!path.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "download folder");
    createPrivateFolders(fileSystem_, path);
    const int opened = fileSystem_.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) throwFileSystemError(opened, "open download folder");
    folder = UniqueFd(fileSystem_, opened);
    struct stat folderStatus {};
    if (const int result = fileSystem_.fstat(folder.get(), &folderStatus); result != 0) {
      throwFileSystemError(result, "inspect download folder");
    }
    if (folderStatus.st_uid != ::geteuid()) throw std::system_error(EPERM, std::generic_category(), "download folder");
    if ((folderStatus.st_mode & 0077) != 0) {
      if (const int result = fileSystem_.fchmod(folder.get(), 0700); result != 0) {
        throwFileSystemError(result, "protect download folder");
      }
    }

    fileName = "murmurel-model-download-" + lowercaseUuidText(Uuid::random());
    const int created = fileSystem_.openAt(folder.get(), fileName.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0) {
      fileName.clear();
      throwFileSystemError(created, "create downloaded file");
    }
    UniqueFd file(fileSystem_, created);

    std::unique_ptr<CURL, DownloadEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, DownloadMultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw std::bad_alloc();
    std::unique_ptr<curl_slist, DownloadListDeleter> resolve;
    for (const auto& entry : options_.resolve) {
      curl_slist* extended = curl_slist_append(resolve.get(), entry.c_str());
      if (extended == nullptr) throw std::bad_alloc();
      resolve.release();
      resolve.reset(extended);
    }

    DownloadTransfer transfer{.fileSystem = fileSystem_,
                              .fd = file.get(),
                              .maximumBytes = std::max<std::int64_t>(maximumBytes, 0),
                              .easy = easy.get(),
                              .gate = gate,
                              .uptime = uptime_};
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    setDownloadOption(handle, CURLOPT_URL, url.c_str());
    setDownloadOption(handle, CURLOPT_HTTPGET, 1L);
    setDownloadOption(handle, CURLOPT_PROTOCOLS_STR, "https");
    setDownloadOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    setDownloadOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
    setDownloadOption(handle, CURLOPT_MAXREDIRS, options_.maximumRedirects);
    setDownloadOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setDownloadOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.caFile) setDownloadOption(handle, CURLOPT_CAINFO, options_.caFile->c_str());
    if (resolve) setDownloadOption(handle, CURLOPT_RESOLVE, resolve.get());
    if (!options_.useSystemResolver) setDownloadOption(handle, CURLOPT_RESOLVER_START_FUNCTION, refuseNameLookup);
    setDownloadOption(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.idleTimeout.count()));
    setDownloadOption(handle, CURLOPT_TIMEOUT_MS,
                      static_cast<long>(std::chrono::milliseconds(options_.transferTimeout).count()));
    // A size announced beyond the bound is refused before the body starts.
    setDownloadOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maximumBytes));
    setDownloadOption(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    setDownloadOption(handle, CURLOPT_NOSIGNAL, 1L);
    setDownloadOption(handle, CURLOPT_WRITEFUNCTION, writeDownloadedBytes);
    setDownloadOption(handle, CURLOPT_WRITEDATA, &transfer);
    setDownloadOption(handle, CURLOPT_HEADERFUNCTION, readDownloadHeader);
    setDownloadOption(handle, CURLOPT_HEADERDATA, &transfer);
    setDownloadOption(handle, CURLOPT_ERRORBUFFER, errorText);

    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) throw std::bad_alloc();
    struct Remover {
      CURLM* multi;
      CURL* easy;
      ~Remover() { curl_multi_remove_handle(multi, easy); }
    } remover{multi.get(), handle};

    // The transfer runs on its own thread; a stop wakes its poll at once.
    std::atomic<bool> cancelled = false;
    CURLcode result = CURLE_OK;
    bool multiFailed = false;
    bool idle = false;
    {
      std::stop_callback onStop(token, [&cancelled, &multi] {
        cancelled = true;
        curl_multi_wakeup(multi.get());
      });
      std::thread thread([&] {
        int running = 1;
        for (;;) {
          if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            multiFailed = true;
            return;
          }
          if (running == 0 || cancelled) break;
          // Nothing arrived for the idle time-out, counted from the start or the last byte.
          const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(uptime_.now() - transfer.lastActivity);
          if (quiet >= options_.idleTimeout) {
            idle = true;
            break;
          }
          const auto wait = std::min<std::chrono::milliseconds>(options_.idleTimeout - quiet, std::chrono::seconds(1));
          if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()) + 1, nullptr) != CURLM_OK) {
            multiFailed = true;
            return;
          }
          if (cancelled) break;
        }
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == handle) result = message->data.result;
        }
      });
      thread.join();
    }
    if (cancelled) throw CancellationError{};
    if (multiFailed) throw ModelFileTransferException(ModelFileTransferErrorCode::unknown, "transfer failed");
    if (idle) {
      throw ModelFileTransferException(ModelFileTransferErrorCode::timedOut,
                                       "nothing received for " + std::to_string(options_.idleTimeout.count()) + " ms");
    }

    if (transfer.refusedAt) {
      throw ModelFileDownloadException(ModelFileDownloadError::unexpectedFileSize(transfer.maximumBytes, *transfer.refusedAt));
    }
    if (result == CURLE_FILESIZE_EXCEEDED) {
      throw ModelFileDownloadException(
          ModelFileDownloadError::unexpectedFileSize(transfer.maximumBytes, transfer.announcedBytes.value_or(-1)));
    }
    if (transfer.writeErrno != 0) {
      throw std::system_error(transfer.writeErrno, std::generic_category(), "write downloaded file");
    }
    if (result != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
      throw ModelFileTransferException(transferErrorCode(result, osErrno),
                                       errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    }
    long responseCode = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
    if (responseCode > 0) status = responseCode;
    if (const int closed = file.close(); closed != 0) throwFileSystemError(closed, "close downloaded file");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!fileName.empty()) fileSystem_.unlinkAt(folder.get(), fileName.c_str(), 0);
    const auto counters = gate.counters();
    logger_.log(Logger::Level::warn, Logger::Component::service, "model_file_download_failed", describe(error),
                {{"host", host},
                 {"received_bytes", counters.receivedBytes},
                 {"progress_callbacks", counters.callbackCount}});
    throw;
  }

  const auto counters = gate.counters();
  logger_.info(Logger::Component::service, "model_file_download_finished",
               {{"host", host},
                {"status", status.value_or(-1)},
                {"received_bytes", counters.receivedBytes},
                {"progress_callbacks", counters.callbackCount},
                {"published_callbacks", counters.publishedCount}});
  return {options_.downloadFolder / fileName, status ? std::optional<int>(static_cast<int>(*status)) : std::nullopt};
}

}  // namespace murmurel
