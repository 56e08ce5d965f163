/*
 * Turns a downloaded feed into an UpdateItem only when it is signed with the given key. The size
 * is capped, the envelope is parsed and both fields are base64-decoded. The Ed25519 signature is
 * checked over the decoded bytes, and only then are those bytes parsed as the release and their
 * version, build and page validated. Each failure throws UpdateFeedError with its own message.
 */
#include "application/updates/update_feed.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/updates/software_version.h"
#include "base/base64.h"
#include "base/json.h"

namespace murmurel {
namespace {

constexpr json::JsonLimits kFeedLimits{kMaximumUpdateFeedBytes, 4};
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMaximumReleasePageBytes = 2048;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool signatureHolds(const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& signature,
                    const UpdatePublicKey& publicKey) {
  // Builds the key from the raw public key bytes; a failure here leaves a null pointer, which the
  // next check turns into an error.
  const std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!key || !context) throw UpdateFeedError("the update feed cannot be checked (out of memory)");
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw UpdateFeedError("the update feed cannot be checked (the key is not an Ed25519 key)");
  }
  // A mismatch returns false instead of throwing, so the caller reports it as a signature
  // mismatch.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string requireText(const nlohmann::json& object, const char* key) {
  try {
    return json::requireString(object, key);
  } catch (const json::JsonShapeError&) {
    throw UpdateFeedError(std::string("the update feed has no \"") + key + "\" text");
  }
}

// An https address of printable ASCII without spaces: handed to the URL opener as one
// argument, never to a shell.
bool isReleasePage(const std::string& address) {
  if (!address.starts_with("https://") || address.size() <= 8 || address.size() > kMaximumReleasePageBytes) {
    return false;
  }
  for (const char c : address) {
    // If char is signed, bytes from 0x80 up are negative and fail the first test; if it is
    // unsigned, they fail the second. Either way the byte is refused.
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

UpdateItem verifiedUpdateItem(std::string_view feed, const UpdatePublicKey& publicKey) {
  // The size cap applies before any parsing.
  if (feed.size() > kMaximumUpdateFeedBytes) throw UpdateFeedError("the update feed is too large");
  nlohmann::json envelope;
  try {
    envelope = json::parseObject(feed, kFeedLimits);
  } catch (const json::JsonShapeError&) {
    throw UpdateFeedError("the update feed is not a JSON object");
  }
  const std::optional<std::vector<std::uint8_t>> signedBytes = base64Decode(requireText(envelope, "signed"));
  const std::optional<std::vector<std::uint8_t>> signature = base64Decode(requireText(envelope, "signature"));
  if (!signedBytes || !signature) throw UpdateFeedError("the update feed is not in base64");
  // The length check comes first, so a signature of any other length is refused without calling
  // OpenSSL.
  if (signature->size() != kSignatureBytes || !signatureHolds(*signedBytes, *signature, publicKey)) {
    throw UpdateFeedError("the update feed's signature does not match Murmurel's key");
  }

  // The release is parsed only once the signature holds, so unsigned bytes never reach the JSON
  // parser.
  nlohmann::json release;
  try {
    release = json::parseObject(
        std::string_view(reinterpret_cast<const char*>(signedBytes->data()), signedBytes->size()), kFeedLimits);
  } catch (const json::JsonShapeError&) {
    throw UpdateFeedError("the update feed's release is not a JSON object");
  }
  // All three fields must be JSON strings. Then the version (for example "0.3.0.beta" is refused),
  // the build and the page are each checked in turn.
  UpdateItem item{requireText(release, "version"), requireText(release, "build"), requireText(release, "releasePage")};
  if (!SoftwareVersion::parse(item.displayVersion)) throw UpdateFeedError("the update feed's version is malformed");
  if (!parseBuildNumber(item.buildVersion)) throw UpdateFeedError("the update feed's build is malformed");
  if (!isReleasePage(item.releasePage)) throw UpdateFeedError("the update feed's release page is not an https address");
  return item;
}

}  // namespace murmurel
