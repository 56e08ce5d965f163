#pragma once

// The update feed: a small JSON document that names the newest release, signed with
// the project's Ed25519 key so that nobody between the feed's server and the user can
// make Murmurel announce a release of theirs:
//
//   {"signed": "<base64 of the release's JSON text>",
//    "signature": "<base64 of the 64-byte Ed25519 signature of those bytes>"}
//
// and the release's JSON text, read only once its signature holds:
//
//   {"version": "0.2.0", "build": "7", "releasePage": "https://example.org/releases/0.2.0"}
//
// Nothing is ever downloaded from the release page: the user is shown it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murmurel {

// The feed cannot be trusted or read; what() says why, in words for the log.
class UpdateFeedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdateItem {
  std::string displayVersion;  // "0.2.0"
  std::string buildVersion;    // "7"
  std::string releasePage;     // an https address

  bool operator==(const UpdateItem&) const = default;
};

using UpdatePublicKey = std::array<std::uint8_t, 32>;

// A feed larger than this is refused unread.
inline constexpr std::size_t kMaximumUpdateFeedBytes = 64 * 1024;

// The release the feed names, once the signature over it holds for `publicKey` and its
// version, build and release page are well formed. Throws UpdateFeedError.
UpdateItem verifiedUpdateItem(std::string_view feed, const UpdatePublicKey& publicKey);

}  // namespace murmurel
