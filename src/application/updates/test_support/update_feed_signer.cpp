/*
 * Makes a fresh Ed25519 key with OpenSSL and produces feed envelopes. An envelope is a JSON object
 * whose "signed" field holds the release bytes in base64 and whose "signature" field holds their
 * signature in base64. This is the shape verifiedUpdateItem parses and checks.
 */
#include "application/updates/test_support/update_feed_signer.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace murmurel::testing {

UpdateFeedSigner::UpdateFeedSigner() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw std::runtime_error("cannot make an Ed25519 key");
  key_ = key;
  // length is in and out: the call must report exactly the size of publicKey_, or the key is
  // refused.
  std::size_t length = publicKey_.size();
  if (EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length) != 1 || length != publicKey_.size()) {
    throw std::runtime_error("cannot read the Ed25519 public key");
  }
}

// key_ holds the EVP_PKEY made in the constructor.
UpdateFeedSigner::~UpdateFeedSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string UpdateFeedSigner::feed(const std::string& releaseJson) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature is 64 bytes, and Ed25519 signs the whole message in one EVP_DigestSign
  // call with no separate digest.
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  const auto* message = reinterpret_cast<const unsigned char*>(releaseJson.data());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message, releaseJson.size()) != 1) {
    throw std::runtime_error("cannot sign the feed");
  }
  // The signature covers exactly the string's bytes, and those same bytes are what get
  // base64-encoded, so the verifier checks what was signed.
  const std::vector<std::uint8_t> bytes(releaseJson.begin(), releaseJson.end());
  return nlohmann::json{{"signed", base64Encode(bytes)}, {"signature", base64Encode(signature)}}.dump();
}

std::string UpdateFeedSigner::feed(const std::string& version, const std::string& build,
                                   const std::string& releasePage) const {
  return feed(releaseJson(version, build, releasePage));
}

std::string UpdateFeedSigner::releaseJson(const std::string& version, const std::string& build,
                                          const std::string& releasePage) {
  return nlohmann::json{{"version", version}, {"build", build}, {"releasePage", releasePage}}.dump();
}

}  // namespace murmurel::testing
