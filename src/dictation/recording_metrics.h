#pragma once

#include <optional>
#include <string>
#include <vector>

namespace murmurel {

// One recording as the audio capture hands it to processing: the 16 kHz mono samples,
// when things happened on the way to the first sample (absolute time, seconds since
// 2001), and the input device it came from.
struct RecordingMetrics {
  std::vector<float> samples;
  double pressTimestamp = 0;        // the hotkey press was seen
  double startCallTimestamp = 0;    // the call that starts the audio input was made
  double startReturnTimestamp = 0;  // ... and returned
  std::optional<double> firstSampleTimestamp;  // absent when no audio ever arrived
  std::string deviceTransport;
  std::string deviceName;

  bool operator==(const RecordingMetrics&) const = default;
};

}  // namespace murmurel
