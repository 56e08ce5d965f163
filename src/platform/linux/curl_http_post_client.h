#pragma once

#include <filesystem>
#include <optional>

#include "diagnostics/http_post_client.h"

namespace murmurel {

// HTTPS POST through libcurl: HTTPS only (no other scheme, no redirects), certificate
// and host name checks always on, the request's time-out for the whole exchange, and a
// bounded read of the answer. A stop request ends the exchange at once.
class CurlHttpPostClient final : public HttpPostClient {
 public:
  struct Options {
    // Certificate authorities to trust instead of the system's. Tests point it at a CA
    // they made; production never sets it.
    std::optional<std::filesystem::path> caFile;
  };

  CurlHttpPostClient();
  explicit CurlHttpPostClient(Options options);

  Response post(std::stop_token stop, const Request& request) override;

 private:
  Options options_;
};

}  // namespace murmurel
