#pragma once

// One HTTPS exchange through libcurl, shared by the log upload and the update check:
// HTTPS only (no other scheme, no redirects), certificate and host name checks always
// on, a time-out for the whole exchange, a bounded read of the answer, and a stop
// request that ends the exchange at once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmurel::curl_https {

struct Exchange {
  std::string url;
  // A POST of these bytes; a GET without.
  std::optional<std::string_view> postBody;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{30'000};
  // The answer's body is read up to this many bytes; the rest is never read.
  std::size_t maxResponseBytes = 64 * 1024;
  // Certificate authorities to trust instead of the system's (tests only).
  std::optional<std::filesystem::path> caFile;
};

struct Answer {
  int status = 0;  // below 100: the peer did not answer in HTTP
  std::string body;
  bool bodyTruncated = false;
};

// Throws HttpTransportError (diagnostics/http_post_client.h) for a transport failure
// and CancellationError when `stop` is requested first.
Answer perform(std::stop_token stop, const Exchange& exchange);

}  // namespace murmurel::curl_https
