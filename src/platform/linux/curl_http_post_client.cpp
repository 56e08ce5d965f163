/*
 * Adapts the HTTP POST client interface to the shared libcurl HTTPS exchange: each request becomes
 * an exchange carrying a POST body, and the exchange's status, body and truncation flag come back
 * as the response.
 */
#include "platform/linux/curl_http_post_client.h"

#include "platform/linux/curl_https_exchange.h"

namespace murmurel {

CurlHttpPostClient::CurlHttpPostClient() : CurlHttpPostClient(Options{}) {}

CurlHttpPostClient::CurlHttpPostClient(Options options) : options_(std::move(options)) {}

HttpPostClient::Response CurlHttpPostClient::post(std::stop_token stop, const Request& request) {
  curl_https::Answer answer =
      curl_https::perform(std::move(stop), {request.url, std::string_view(request.body), request.headers,
                                            request.timeout, request.maxResponseBytes, options_.caFile});
  return Response{answer.status, std::move(answer.body), answer.bodyTruncated};
}

}  // namespace murmurel
