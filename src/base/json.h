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
//
// Documents read from outside (files, the worker, a peer) are bounded before they can
// cost anything: their size is checked before parsing and their nesting depth before
// any value is built, so neither a huge nor a deeply nested document can exhaust memory
// or the stack. Each kind of document names its own JsonLimits and uses them for both
// reading and writing, so that nothing is written that could not be read back.

#include <cstddef>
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

// The bounds of one kind of document. Depth counts nested arrays and objects: a
// scalar has depth 0, "{}" depth 1, {"a":[1]} depth 2.
struct JsonLimits {
  std::size_t maxBytes;
  std::size_t maxDepth;
};

// For callers that name no limits of their own; prefer the document kind's limits.
inline constexpr JsonLimits kDefaultJsonLimits{64u * 1024u * 1024u, 64};

// Parses a whole document; throws JsonShapeError on any syntax error or trailing bytes,
// and on a document larger than `limits.maxBytes` or nested deeper than
// `limits.maxDepth`. Both bounds are checked before the first value is built, so a
// refused document costs no allocation and one pass over its bytes at most.
nlohmann::json parse(std::string_view text, const JsonLimits& limits = kDefaultJsonLimits);
// Parses and requires an object at the top.
nlohmann::json parseObject(std::string_view text, const JsonLimits& limits = kDefaultJsonLimits);

// Compact text (no whitespace). Throws JsonWriteError for a NaN or infinite number or
// text that is not valid UTF-8 anywhere in the document, and for a document that
// `limits` would refuse to read back (too deep, checked before writing, or too long).
std::string write(const nlohmann::json& value, const JsonLimits& limits = kDefaultJsonLimits);
// As write, with every "/" written as "\/": the sorted, compact form whose bytes a digest
// is taken of (the model store's documents, the model catalog's fingerprint). Keys come
// out in ascending byte order, as nlohmann keeps them.
std::string writeEscapingSlashes(const nlohmann::json& value, const JsonLimits& limits = kDefaultJsonLimits);
// As write, but answers nullopt instead of throwing.
std::optional<std::string> tryWrite(const nlohmann::json& value, const JsonLimits& limits = kDefaultJsonLimits);
// True when the document holds a NaN or infinite number anywhere.
bool containsNonFiniteNumber(const nlohmann::json& value);
// The nesting depth of a value (see JsonLimits), found without recursion.
std::size_t nestingDepth(const nlohmann::json& value);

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
