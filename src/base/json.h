#pragma once

// The JSON rules every document of the system follows:
// - keys are field names;
// - optional fields are left out when empty, and read as absent when missing or null;
// - unknown keys are ignored; every other key is required with its exact JSON type;
// - integers are exact 64-bit values (never read through a double), range-checked
//   against the field's width;
// - NaN and infinities cannot be written;
// - binary data is standard padded base64.
// Reading failures throw JsonShapeError; writing failures throw JsonWriteError.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace murmurel::json {

class JsonShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a whole document; throws JsonShapeError on any syntax error or trailing bytes.
nlohmann::json parse(std::string_view text);
// Parses and requires an object at the top.
nlohmann::json parseObject(std::string_view text);

// Compact text (no whitespace). Throws JsonWriteError for a NaN or infinite number or
// text that is not valid UTF-8 anywhere in the document.
std::string write(const nlohmann::json& value);
// As write, but answers nullopt instead of throwing.
std::optional<std::string> tryWrite(const nlohmann::json& value);
// True when the document holds a NaN or infinite number anywhere.
bool containsNonFiniteNumber(const nlohmann::json& value);

// Field readers. `object` must be a JSON object (JsonShapeError otherwise).
// require*: missing, null or wrong type -> JsonShapeError.
// optional*: missing or null -> nullopt; present with the wrong type -> JsonShapeError.
const nlohmann::json& requireObject(const nlohmann::json& object, std::string_view key);
const nlohmann::json* optionalObject(const nlohmann::json& object, std::string_view key);
const nlohmann::json& requireArray(const nlohmann::json& object, std::string_view key);

std::string requireString(const nlohmann::json& object, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
bool requireBool(const nlohmann::json& object, std::string_view key);
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key);
std::int64_t requireInt64(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key);
std::uint64_t requireUInt64(const nlohmann::json& object, std::string_view key);
std::uint32_t requireUInt32(const nlohmann::json& object, std::string_view key);
// Any JSON number that is finite and fits the type (integers convert exactly).
double requireDouble(const nlohmann::json& object, std::string_view key);
float requireFloat(const nlohmann::json& object, std::string_view key);
std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key);

// Element readers for arrays of plain values.
std::string asString(const nlohmann::json& value);
std::vector<std::string> requireStringArray(const nlohmann::json& object, std::string_view key);

// Binary data as standard padded base64 text.
std::vector<std::uint8_t> requireBase64(const nlohmann::json& object, std::string_view key);

}  // namespace murmurel::json
