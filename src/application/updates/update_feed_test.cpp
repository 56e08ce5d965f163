/*
 * Checks verifiedUpdateItem against feeds built by a test signer. The first test gives it a
 * well-signed feed and expects the three release fields back unchanged. The second runs a table of
 * bad feeds through it. Each bad feed is signed with another key, altered, truncated, malformed or
 * carries a bad field, and must be refused with an UpdateFeedError whose message names the
 * problem.
 */
#include "application/updates/update_feed.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/updates/test_support/update_feed_signer.h"
#include "base/base64.h"

namespace murmurel {
namespace {

// The signer makes its own key pair, so the feed and the key it is checked against always match
// here.
TEST(UpdateFeed, ReadsTheReleaseOnceItsSignatureHolds) {
  testing::UpdateFeedSigner signer;
  const UpdateItem item =
      verifiedUpdateItem(signer.feed("0.2.0", "7", "https://example.org/releases/0.2.0"), signer.publicKey());
  EXPECT_EQ(item, (UpdateItem{"0.2.0", "7", "https://example.org/releases/0.2.0"}));
}

TEST(UpdateFeed, RefusesEveryFeedItCannotTrustOrRead) {
  testing::UpdateFeedSigner signer;
  testing::UpdateFeedSigner stranger;
  const std::string good = signer.feed("0.2.0", "7", "https://example.org/r");
  // Built from a good feed so that only one field differs from a feed that would pass.
  nlohmann::json tampered = nlohmann::json::parse(good);
  {
    // The signed text changed after signing: a newer version slipped in.
    const std::string release = testing::UpdateFeedSigner::releaseJson("9.0.0", "7", "https://example.org/r");
    // New release text goes in while the old signature stays, so the signature no longer covers
    // the signed bytes.
    tampered["signed"] = base64Encode(std::vector<std::uint8_t>(release.begin(), release.end()));
  }
  nlohmann::json shortSignature = nlohmann::json::parse(good);
  // Thirty-two bytes where Ed25519 needs 64, under an otherwise unchanged feed.
  shortSignature["signature"] = base64Encode(std::vector<std::uint8_t>(32, 1));

  struct Case {
    const char* name;
    std::string feed;
    const char* reason;
  };
  // Each case gives a fragment that must appear in what(); the match is on a substring, so the
  // messages may word the rest freely.
  const Case cases[] = {
      {"signed with another key", stranger.feed("0.2.0", "7", "https://example.org/r"), "signature"},
      {"changed after signing", tampered.dump(), "signature"},
      {"a short signature", shortSignature.dump(), "signature"},
      {"no signature", R"({"signed": "e30="})", "\"signature\""},
      {"not base64", R"({"signed": "e30", "signature": "e30="})", "base64"},
      {"not JSON", "<rss/>", "JSON"},
      {"nested beyond any feed", std::string(100, '[') + std::string(100, ']'), "JSON"},
      {"over 64 KiB", std::string(64 * 1024 + 1, ' '), "too large"},
      {"a malformed version", signer.feed("0.2.0-beta", "7", "https://example.org/r"), "version"},
      {"an empty version", signer.feed("", "7", "https://example.org/r"), "version"},
      {"a malformed build", signer.feed("0.2.0", "seven", "https://example.org/r"), "build"},
      {"a release page over plain http", signer.feed("0.2.0", "7", "http://example.org/r"), "release page"},
      {"a release page with a space", signer.feed("0.2.0", "7", "https://example.org/r --new-window"), "release page"},
      {"a release page that is a file", signer.feed("0.2.0", "7", "file:///etc/passwd"), "release page"},
      {"a signed release that is not JSON", signer.feed("version=9"), "release"},
      {"a release without a page", signer.feed(R"({"version":"0.2.0","build":"7"})"), "\"releasePage\""},
  };
  // Every case is checked against the same signer's key, so the stranger's feed fails only on its
  // signature.
  for (const Case& testCase : cases) {
    try {
      verifiedUpdateItem(testCase.feed, signer.publicKey());
      // Only a throw counts as refusal; any return at all is a failure for that case.
      ADD_FAILURE() << testCase.name << " was accepted";
    } catch (const UpdateFeedError& error) {
      // Only UpdateFeedError is caught, so any other exception type escapes and fails the whole
      // test.
      EXPECT_NE(std::string(error.what()).find(testCase.reason), std::string::npos)
          << testCase.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace murmurel
