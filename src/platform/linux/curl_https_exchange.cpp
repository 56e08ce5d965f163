/*
 * Runs one HTTPS request with libcurl on the calling thread, driving an easy handle through a
 * private multi handle so that a stop token can interrupt the wait. perform checks the scheme,
 * builds the header list and sets every option, then alternates curl_multi_perform and
 * curl_multi_poll until the transfer ends, while the write callback fills a Sink up to the byte
 * bound. Curl's result then yields an Answer, an Answer with status 0 for a peer that did not
 * speak HTTP, or a thrown error. The unique_ptr deleters and the Remover release curl's handles
 * and list on every exit path, throws included.
 */
#include "platform/linux/curl_https_exchange.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/cancellation.h"
#include "diagnostics/http_post_client.h"

namespace murmurel::curl_https {
namespace {

// Every call of perform passes through here, so the global setup comes before the first handle is
// made, and std::call_once keeps concurrent first calls from running it twice.
void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool truncated = false;
};

// The write callback appends only what fits under limit. For example, with limit 65536 and 65000
// bytes already held, a 1000-byte block gives room 536: those 536 bytes are kept, truncated is set
// and 0 is returned. Curl reports that as CURLE_WRITE_ERROR, which perform accepts as a cut
// answer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = sink->limit - sink->body.size();
  if (bytes > room) {
    // The rest is never read: a short count makes curl end the transfer.
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw HttpTransportError(curl_easy_strerror(code));
}

}  // namespace

Answer perform(std::stop_token stop, const Exchange& exchange) {
  initializeCurlOnce();
  if (!exchange.url.starts_with("https://")) throw HttpTransportError("Only HTTPS addresses are allowed");
  throwIfCancelled(stop);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpTransportError("Out of memory");

  // Each append returns the new head of the list; the old head is released rather than freed,
  // because its nodes now belong to the extended list.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : exchange.headers) {
    curl_slist* extended = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (extended == nullptr) throw HttpTransportError("Out of memory");
    headers.release();
    headers.reset(extended);
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (curl_slist* extended = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(extended);
  }

  Sink sink;
  sink.limit = exchange.maxResponseBytes;
  // Curl writes its detailed message here during the transfer, so the buffer must stay alive until
  // the result is read below.
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  set(handle, CURLOPT_URL, exchange.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "https");
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (exchange.caFile) set(handle, CURLOPT_CAINFO, exchange.caFile->c_str());
  if (exchange.postBody) {
    set(handle, CURLOPT_POST, 1L);
    set(handle, CURLOPT_POSTFIELDS, exchange.postBody->data());
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.postBody->size()));
  } else {
    set(handle, CURLOPT_HTTPGET, 1L);
  }
  set(handle, CURLOPT_HTTPHEADER, headers.get());
  set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_WRITEFUNCTION, collect);
  set(handle, CURLOPT_WRITEDATA, &sink);
  set(handle, CURLOPT_ERRORBUFFER, errorText);

  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) throw HttpTransportError("Out of memory");
  // Detaches the easy handle from the multi handle; it is declared after both unique_ptrs, so it
  // is destroyed first, before either handle is cleaned up.
  struct Remover {
    CURLM* multi;
    CURL* easy;
    ~Remover() { curl_multi_remove_handle(multi, easy); }
  } remover{multi.get(), handle};

  // A stop wakes the poll below at once instead of at its next time-out.
  std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
  // The stop token is checked after each perform and after each poll, so a stop ends the loop
  // within one step; each poll waits at most 1000 ms when nothing happens.
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) throw HttpTransportError("Transfer failed");
    if (running == 0) break;
    if (stop.stop_requested()) throw CancellationError{};
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) throw HttpTransportError("Transfer failed");
    if (stop.stop_requested()) throw CancellationError{};
  }

  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) result = message->data.result;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  // A write error counts as success only when collect caused it by cutting the body at the bound.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.truncated)) {
    return Answer{static_cast<int>(status), std::move(sink.body), sink.truncated};
  }
  // The peer answered, but not in HTTP.
  if (status == 0 && (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL)) {
    return Answer{0, {}, false};
  }
  // The detailed text from the error buffer is preferred; the generic text for the code is used
  // when curl left the buffer empty.
  throw HttpTransportError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
}

}  // namespace murmurel::curl_https
