/*
 * Tests the progress gate that thins out download progress reports, and the text that download
 * errors give. Each gate is built on a ManualClock that only moves when the test advances it, so
 * the 200 ms interval can be tested exactly. Each gate forwards to a lambda that appends its three
 * arguments to a vector. The tests then compare that vector with the reports they expect. The
 * error test checks that each description prints its numbers without grouping, and that the
 * exception built from an error returns the same text.
 */
#include "local_model/provisioning/model_file_download_providing.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// One forwarded report, with the gate callback's three arguments as they arrived; the defaulted ==
// lets whole vectors of them be compared in one EXPECT_EQ.
struct Forwarded {
  double fraction;
  std::int64_t received;
  std::optional<std::int64_t> expected;

  bool operator==(const Forwarded&) const = default;
};

TEST(ModelFileDownloadProgressGate, TheFirstReportPassesAndLaterOnesOnlyAfterTheInterval) {
  ManualClock uptime;
  std::vector<Forwarded> forwarded;
  // The lambda takes `expected` as `auto`, so it accepts whatever type the gate passes; that value
  // must convert to std::optional<std::int64_t> when stored.
  ModelFileDownloadProgressGate gate(uptime, 200ms, [&](double fraction, std::int64_t received, auto expected) {
    forwarded.push_back({fraction, received, expected});
  });

  // Reports at 0.00 s, 0.10 s, 0.25 s and 0.30 s of uptime.
  gate.bytesWritten(100, 1000);
  uptime.advance(100ms);
  // 0.10 s after the first forwarded report, which is under 200 ms, so this report is held back.
  gate.bytesWritten(200, 1000);
  uptime.advance(150ms);
  // 0.25 s since the report forwarded at 0 s, which is at least 200 ms, so it passes and starts a
  // new interval.
  gate.bytesWritten(250, 1000);
  uptime.advance(50ms);
  // Only 0.05 s after the report at 0.25 s, so it is held back.
  gate.bytesWritten(300, 1000);

  EXPECT_EQ(forwarded, (std::vector<Forwarded>{{0.1, 100, 1000}, {0.25, 250, 1000}}));
  // The expected counters match the last byte count (300), the four reports made and the two
  // forwarded.
  EXPECT_EQ(gate.counters(), (ModelFileDownloadProgressGate::Counters{300, 4, 2}));
}

TEST(ModelFileDownloadProgressGate, TheFractionIsBoundedAndAnUnknownTotalIsNone) {
  struct Case {
    std::int64_t written;
    std::int64_t expected;
    Forwarded forwarded;
  };
  // An expected total of -1 or 0 gives fraction 0 and no total; 1500 of 1000 is capped at 1.0; 0
  // of 1 gives 0.
  const std::vector<Case> cases = {
      {500, -1, {0.0, 500, std::nullopt}},
      {500, 0, {0.0, 500, std::nullopt}},
      {1500, 1000, {1.0, 1500, 1000}},
      {0, 1, {0.0, 0, 1}},
  };
  for (const auto& c : cases) {
    // A fresh clock and gate for each case make each report a first report, which always passes,
    // so only the fraction and total are under test.
    ManualClock uptime;
    std::vector<Forwarded> forwarded;
    ModelFileDownloadProgressGate gate(uptime, 200ms, [&](double fraction, std::int64_t received, auto expected) {
      forwarded.push_back({fraction, received, expected});
    });
    gate.bytesWritten(c.written, c.expected);
    EXPECT_EQ(forwarded, std::vector<Forwarded>{c.forwarded}) << c.written << " of " << c.expected;
  }
}

TEST(ModelFileDownloadError, DescriptionsWriteTheirNumbersWithoutGrouping) {
  const std::vector<std::pair<ModelFileDownloadError, std::string>> cases = {
      {ModelFileDownloadError::rejectedStatus(503), "Model file download failed with HTTP 503"},
      {ModelFileDownloadError::unexpectedFileSize(1'500'000'000, 1'500'000'001),
       "Model file download had size 1500000001, expected 1500000000"},
      {ModelFileDownloadError::insufficientDiskSpace(3'431'509'461, 1'000'000),
       "Not enough disk space for local models (requires 3431509461 bytes, 1000000 bytes available)"},
      {ModelFileDownloadError::emptyDownloadedFile(), "Model file download produced an empty file"},
      {ModelFileDownloadError::unexpectedSHA256(), "Model file download failed integrity verification"},
      {ModelFileDownloadError::installedFileMissing(), "Model file was not installed"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // The exception's what() must return the same characters as description().
    EXPECT_STREQ(ModelFileDownloadException(error).what(), text.c_str());
  }
}

}  // namespace
}  // namespace murmurel
