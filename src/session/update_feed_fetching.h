#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace murmurel {

// Fetches the update feed for the updater (application/updates): one HTTPS GET, nothing
// else. The Linux implementation (libcurl) lives in src/platform/linux; tests use it
// against a local server.
class UpdateFeedFetching {
 public:
  struct Response {
    int status = 0;  // below 100: the peer did not answer in HTTP
    std::string body;
    bool bodyTruncated = false;  // the body was longer than the bound and was not read on
  };

  virtual ~UpdateFeedFetching() = default;

  // Blocks until the exchange ends. Reads at most `maximumBytes` of the body. Throws
  // HttpTransportError (diagnostics/http_post_client.h) for a transport failure and
  // CancellationError when `stop` is requested first.
  virtual Response fetch(std::stop_token stop, const std::string& url, std::size_t maximumBytes,
                         std::chrono::milliseconds timeout) = 0;
};

}  // namespace murmurel
