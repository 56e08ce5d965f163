/*
 * Writes the store's documents in one canonical byte form and reads them back strictly. The reader
 * refuses what nlohmann's parser alone would accept: oversized input, a key repeated within one
 * object, nesting beyond a limit, and a top-level value that is not an object. A callback watches
 * containers open and close while nlohmann parses. It signals a refusal with a private exception
 * type, which is translated into JsonShapeError along with the parser's own errors.
 */
#include "local_model/storage/local_model_storage_json.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace murmurel::local_model_storage {

using Json = nlohmann::json;

std::string canonicalJsonBytes(const Json& value) { return json::writeEscapingSlashes(value); }

namespace {
// A private marker thrown from the callback, so its refusals are told apart from nlohmann's own
// exceptions.
struct Refused {};
}  // namespace

// nlohmann's parser already refuses broken syntax, trailing bytes, invalid UTF-8 and
// lone surrogates; what it would accept silently is a key given twice (the last one
// wins) and unbounded nesting.
Json parseStrictJsonObject(std::string_view bytes, std::size_t maximumBytes, int maximumNesting) {
  // Checked before any parsing, so an oversized document is never walked.
  if (bytes.size() > maximumBytes) throw json::JsonShapeError("document too large");
  // One set of seen keys for each object still open; arrays push nothing, since their elements
  // have no keys.
  std::vector<std::set<std::string>> openObjects;
  int nesting = 0;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        openObjects.emplace_back();
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        // Objects and arrays both count toward the depth. With maximumNesting 2, {"a":[1]} passes
        // and {"a":[[1]]} is refused at its third opener.
        if (++nesting > maximumNesting) throw Refused{};
        break;
      case Json::parse_event_t::object_end:
        openObjects.pop_back();
        [[fallthrough]];
      case Json::parse_event_t::array_end:
        --nesting;
        break;
      case Json::parse_event_t::key:
        // insert reports false for a second "a" in the same object, while the same key in two
        // sibling objects is accepted because each object has its own set. The emptiness test
        // guards back().
        if (openObjects.empty() || !openObjects.back().insert(parsed.get<std::string>()).second) throw Refused{};
        break;
      case Json::parse_event_t::value:
        break;
    }
    // Returning true keeps every value; the callback only refuses and never filters.
    return true;
  };
  try {
    Json value = Json::parse(bytes.begin(), bytes.end(), watch);
    // Checked after the full parse, so a scalar or array at the top level gets its own message.
    if (!value.is_object()) throw json::JsonShapeError("expected a JSON object");
    return value;
  } catch (const Refused&) {
    throw json::JsonShapeError("duplicate key or nesting too deep");
  } catch (const Json::exception& error) {
    throw json::JsonShapeError(error.what());
  }
}

}  // namespace murmurel::local_model_storage
