#pragma once

#include <optional>
#include <string>
#include <vector>

namespace murmurel {

// One finished recording as audio capture hands it to processing: 16 kHz mono samples
// and the capture's timestamps, in seconds since 2001-01-01T00:00:00Z.
struct RecordingMetrics {
  std::vector<float> samples;
  double pressTimestamp = 0;
  double startCallTimestamp = 0;
  double startReturnTimestamp = 0;
  std::optional<double> firstSampleTimestamp;  // absent when no audio callback ever ran
  std::string deviceTransport;
  std::string deviceName;

  friend bool operator==(const RecordingMetrics&, const RecordingMetrics&) = default;
};

}  // namespace murmurel
