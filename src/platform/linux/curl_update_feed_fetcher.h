#pragma once

#include <filesystem>
#include <optional>

#include "session/update_feed_fetching.h"

namespace murmurel {

// The update feed through libcurl: one plain HTTPS GET (no headers, cookies or
// credentials of ours, no redirects), certificate and host name checks always on, the
// body read only up to the caller's bound.
class CurlUpdateFeedFetcher final : public UpdateFeedFetching {
 public:
  struct Options {
    // Certificate authorities to trust instead of the system's. Tests point it at a CA
    // they made; production never sets it.
    std::optional<std::filesystem::path> caFile;
  };

  CurlUpdateFeedFetcher() = default;
  explicit CurlUpdateFeedFetcher(Options options) : options_(std::move(options)) {}

  Response fetch(std::stop_token stop, const std::string& url, std::size_t maximumBytes,
                 std::chrono::milliseconds timeout) override;

 private:
  Options options_;
};

}  // namespace murmurel
