#pragma once

// The JSON form shared by every document the model store writes: sorted keys, compact,
// "/" written as "\/"; and the strict reader every document goes through. Shared by the
// documents of this library.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace murmurel::local_model_storage {

// The canonical bytes. Throws json::JsonWriteError for text that is not UTF-8.
std::string canonicalJsonBytes(const nlohmann::json& value);

// One JSON object and nothing else. Throws json::JsonShapeError for broken or truncated
// JSON, text that is not UTF-8, a key given twice in one object (two readers could
// disagree on which one counts), more than `maximumBytes` or objects and arrays nested
// deeper than `maximumNesting`.
nlohmann::json parseStrictJsonObject(std::string_view bytes, std::size_t maximumBytes, int maximumNesting);

}  // namespace murmurel::local_model_storage
