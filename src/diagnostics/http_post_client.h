#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace murmurel {

// A transport failure (no connection, time-out, TLS and the like); what() is the
// readable description the user is shown.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One HTTPS POST at a time per call; calls may run concurrently. The Linux
// implementation (libcurl) lives in src/platform/linux, tests use a fake or a local
// server.
class HttpPostClient {
 public:
  struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30'000};
    // The answer's body is read up to this many bytes; the rest is never read.
    std::size_t maxResponseBytes = 64 * 1024;
  };

  struct Response {
    int status = 0;  // below 100: the peer did not answer in HTTP
    std::string body;
    bool bodyTruncated = false;  // the body was longer than maxResponseBytes
  };

  virtual ~HttpPostClient() = default;

  // Blocks until the exchange ends. Throws HttpTransportError for a transport failure
  // and CancellationError when `stop` is requested first.
  virtual Response post(std::stop_token stop, const Request& request) = 0;
};

}  // namespace murmurel
