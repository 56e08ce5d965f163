#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace murmurel {

// A 32-bit float as a log line writes it: the double its shortest decimal form reads
// as (0.1f is written 0.1, not 0.10000000149011612), and null for a NaN or an
// infinity, which JSON cannot hold; one of those would cost the whole line.
nlohmann::json floatLogValue(float value);

// The nearest integer, halves away from zero, for a figure a log line or a decision
// counts in whole units: saturated at the ends of 64 bits instead of the undefined
// conversion of a larger value, and 0 for a NaN.
std::int64_t roundedToInt64(double value);

}  // namespace murmurel
