#pragma once

#include <string>

#include "application/updates/update_feed.h"

namespace murmurel::testing {

// An Ed25519 key pair made for one test, which signs update feeds as the project's
// release process would.
class UpdateFeedSigner {
 public:
  UpdateFeedSigner();
  ~UpdateFeedSigner();
  UpdateFeedSigner(const UpdateFeedSigner&) = delete;
  UpdateFeedSigner& operator=(const UpdateFeedSigner&) = delete;

  const UpdatePublicKey& publicKey() const { return publicKey_; }

  // The feed document for these release bytes, signed with this key.
  std::string feed(const std::string& releaseJson) const;
  // The same for a release given by its fields.
  std::string feed(const std::string& version, const std::string& build, const std::string& releasePage) const;
  // The release's JSON text for its fields.
  static std::string releaseJson(const std::string& version, const std::string& build, const std::string& releasePage);

 private:
  void* key_ = nullptr;  // EVP_PKEY
  UpdatePublicKey publicKey_{};
};

}  // namespace murmurel::testing
