#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace murmurel::json {
namespace {

using Json = nlohmann::json;

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

void checkObject(const Json& object) {
  if (!object.is_object()) throw JsonShapeError("expected a JSON object");
}

// The member, or nullptr when the key is missing or null.
const Json* member(const Json& object, std::string_view key) {
  checkObject(object);
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

const Json& requireMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) throw JsonShapeError("missing " + quoted(key));
  return *value;
}

[[noreturn]] void wrongType(std::string_view key, const char* expected) {
  throw JsonShapeError(quoted(key) + " is not " + expected);
}

// Integers are read from nlohmann's exact integer storage only; a JSON number with a
// fraction or an exponent is a float there and never stands in for an integer.
std::int64_t toInt64(const Json& value, std::string_view key) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw JsonShapeError(quoted(key) + " is out of range");
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  wrongType(key, "an integer");
}

std::uint64_t toUInt64(const Json& value, std::string_view key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // Documents built in memory from signed values store them as signed.
    const auto v = value.get<std::int64_t>();
    if (v < 0) throw JsonShapeError(quoted(key) + " is out of range");
    return static_cast<std::uint64_t>(v);
  }
  wrongType(key, "an integer");
}

double toDouble(const Json& value, std::string_view key) {
  double result;
  if (value.is_number_float()) {
    result = value.get<double>();
  } else if (value.is_number_unsigned()) {
    result = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    result = static_cast<double>(value.get<std::int64_t>());
  } else {
    wrongType(key, "a number");
  }
  // The parser turns a literal too large for a double into an infinity.
  if (!std::isfinite(result)) throw JsonShapeError(quoted(key) + " is not finite");
  return result;
}

// Refuses text that nests deeper than `maxDepth`, in one pass and without allocating.
// Strings are stepped over by the rules the parser follows, so up to the first point
// where the parser would stop at a syntax error both see the same brackets: the parser
// never gets deeper than this scan allowed.
void checkNesting(std::string_view text, std::size_t maxDepth) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // To the closing quote: the next quote that no backslash escapes.
      while (p < end) {
        const void* quote = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        const char* stop = quote != nullptr ? static_cast<const char*>(quote) : end;
        const void* escape = std::memchr(p, '\\', static_cast<std::size_t>(stop - p));
        if (escape == nullptr) {
          p = stop == end ? end : stop + 1;
          break;
        }
        // The backslash and what it escapes.
        p = static_cast<const char*>(escape) + std::min<std::ptrdiff_t>(2, end - static_cast<const char*>(escape));
      }
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        throw JsonShapeError("the document nests deeper than " + std::to_string(maxDepth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

struct TreeShape {
  bool nonFinite = false;
  bool tooDeep = false;
};

// One walk over a tree in memory, with an explicit stack: what is written must be
// readable, and the writer recurses once per level, so depth is checked before it runs.
TreeShape inspectTree(const Json& value, std::size_t maxDepth) {
  TreeShape shape;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (current->is_number_float()) {
      if (!std::isfinite(current->get<double>())) shape.nonFinite = true;
    } else if (current->is_structured()) {
      if (depth + 1 > maxDepth) {
        shape.tooDeep = true;
        return shape;
      }
      for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
    }
  }
  return shape;
}

}  // namespace

Json parse(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    throw JsonShapeError("the document has " + std::to_string(text.size()) + " bytes, more than the " +
                         std::to_string(limits.maxBytes) + " allowed");
  }
  checkNesting(text, limits.maxDepth);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    throw JsonShapeError(error.what());
  }
}

Json parseObject(std::string_view text, const JsonLimits& limits) {
  Json value = parse(text, limits);
  checkObject(value);
  return value;
}

bool containsNonFiniteNumber(const Json& value) {
  return inspectTree(value, std::numeric_limits<std::size_t>::max()).nonFinite;
}

std::size_t nestingDepth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string write(const Json& value, const JsonLimits& limits) {
  const TreeShape shape = inspectTree(value, limits.maxDepth);
  if (shape.tooDeep) {
    throw JsonWriteError("the document nests deeper than " + std::to_string(limits.maxDepth) + " levels");
  }
  // nlohmann would write a NaN or an infinity as null, silently changing the value.
  if (shape.nonFinite) throw JsonWriteError("a number is NaN or infinite");
  std::string text;
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    throw JsonWriteError(error.what());
  }
  if (text.size() > limits.maxBytes) {
    throw JsonWriteError("the document would have " + std::to_string(text.size()) + " bytes, more than the " +
                         std::to_string(limits.maxBytes) + " allowed");
  }
  return text;
}

// A '/' can only stand inside a string of the compact text, and no escape sequence the
// dump writes holds one, so escaping every byte 0x2F is exact.
std::string writeEscapingSlashes(const Json& value, const JsonLimits& limits) {
  const std::string text = write(value, limits);
  std::string escaped;
  escaped.reserve(text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')));
  for (const char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::optional<std::string> tryWrite(const Json& value, const JsonLimits& limits) {
  try {
    return write(value, limits);
  } catch (...) {
    return std::nullopt;
  }
}

const Json& requireObject(const Json& object, std::string_view key) {
  const Json& value = requireMember(object, key);
  if (!value.is_object()) wrongType(key, "an object");
  return value;
}

const Json* optionalObject(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value != nullptr && !value->is_object()) wrongType(key, "an object");
  return value;
}

const Json& requireArray(const Json& object, std::string_view key) {
  const Json& value = requireMember(object, key);
  if (!value.is_array()) wrongType(key, "an array");
  return value;
}

std::string requireString(const Json& object, std::string_view key) {
  const Json& value = requireMember(object, key);
  if (!value.is_string()) wrongType(key, "a string");
  return value.get_ref<const std::string&>();
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) wrongType(key, "a string");
  return value->get_ref<const std::string&>();
}

bool requireBool(const Json& object, std::string_view key) {
  const Json& value = requireMember(object, key);
  if (!value.is_boolean()) wrongType(key, "a boolean");
  return value.get<bool>();
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) wrongType(key, "a boolean");
  return value->get<bool>();
}

std::int64_t requireInt64(const Json& object, std::string_view key) { return toInt64(requireMember(object, key), key); }

std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return toInt64(*value, key);
}

std::uint64_t requireUInt64(const Json& object, std::string_view key) {
  return toUInt64(requireMember(object, key), key);
}

std::uint32_t requireUInt32(const Json& object, std::string_view key) {
  const std::uint64_t value = toUInt64(requireMember(object, key), key);
  if (value > std::numeric_limits<std::uint32_t>::max()) throw JsonShapeError(quoted(key) + " is out of range");
  return static_cast<std::uint32_t>(value);
}

double requireDouble(const Json& object, std::string_view key) { return toDouble(requireMember(object, key), key); }

float requireFloat(const Json& object, std::string_view key) {
  const double value = toDouble(requireMember(object, key), key);
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw JsonShapeError(quoted(key) + " does not fit a 32-bit float");
  }
  return static_cast<float>(value);
}

std::optional<double> optionalDouble(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return toDouble(*value, key);
}

std::string asString(const Json& value) {
  if (!value.is_string()) throw JsonShapeError("array element is not a string");
  return value.get_ref<const std::string&>();
}

std::vector<std::string> requireStringArray(const Json& object, std::string_view key) {
  const Json& array = requireArray(object, key);
  std::vector<std::string> result;
  result.reserve(array.size());
  for (const Json& element : array) result.push_back(asString(element));
  return result;
}

std::vector<std::uint8_t> requireBase64(const Json& object, std::string_view key) {
  const Json& value = requireMember(object, key);
  if (!value.is_string()) wrongType(key, "a string");
  auto bytes = base64Decode(value.get_ref<const std::string&>());
  if (!bytes) throw JsonShapeError(quoted(key) + " is not valid base64");
  return std::move(*bytes);
}

}  // namespace murmurel::json
