/*
 * Fetches the update feed by passing the URL, time-out, byte bound and optional CA file to
 * curl_https::perform, then returning its status, body and truncation flag as a Response.
 */
#include "platform/linux/curl_update_feed_fetcher.h"

#include "platform/linux/curl_https_exchange.h"

namespace murmurel {

UpdateFeedFetching::Response CurlUpdateFeedFetcher::fetch(std::stop_token stop, const std::string& url,
                                                          std::size_t maximumBytes, std::chrono::milliseconds timeout) {
  curl_https::Answer answer =
      curl_https::perform(std::move(stop), {url, std::nullopt, {}, timeout, maximumBytes, options_.caFile});
  return Response{answer.status, std::move(answer.body), answer.bodyTruncated};
}

}  // namespace murmurel
