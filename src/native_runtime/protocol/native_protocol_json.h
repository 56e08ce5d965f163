#pragma once

// Field readers the worker messages share beyond the general JSON rules: UUIDs, nested
// records and enumerations. Included only by the .cpp files of this folder (it pulls
// in the full JSON header).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/uuid.h"

namespace murmurel::protocol_json {

inline Uuid requireUuid(const nlohmann::json& object, std::string_view key) {
  const auto uuid = Uuid::parse(json::requireString(object, key));
  if (!uuid) throw json::JsonShapeError("not a UUID: " + std::string(key));
  return *uuid;
}

template <typename Record>
Record requireRecord(const nlohmann::json& object, std::string_view key) {
  return Record::fromJson(json::requireObject(object, key));
}

template <typename Record>
std::optional<Record> optionalRecord(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* nested = json::optionalObject(object, key);
  if (nested == nullptr) return std::nullopt;
  return Record::fromJson(*nested);
}

template <typename Record>
std::vector<Record> requireRecordArray(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& array = json::requireArray(object, key);
  std::vector<Record> records;
  records.reserve(array.size());
  for (const nlohmann::json& element : array) {
    if (!element.is_object()) throw json::JsonShapeError("array element is not an object: " + std::string(key));
    records.push_back(Record::fromJson(element));
  }
  return records;
}

template <typename Records>
nlohmann::json writeRecordArray(const Records& records) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& record : records) array.push_back(record.toJson());
  return array;
}

// `parse` is one of the exact, case-sensitive text conversions of an enumeration.
template <typename Parse>
auto requireEnum(const nlohmann::json& object, std::string_view key, Parse parse) {
  const auto value = parse(json::requireString(object, key));
  if (!value) throw json::JsonShapeError("unknown case for " + std::string(key));
  return *value;
}

}  // namespace murmurel::protocol_json
