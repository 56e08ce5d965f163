/*
 * Maps correction types to and from their stored names, and converts learned corrections and
 * shortcut entries to and from JSON objects. Reading goes through the json::require* helpers. A
 * missing or mistyped key, an unknown type name, or a date that cannot be a SystemTime all end up
 * as json::JsonShapeError. Equality compares text under canonical equivalence and every other
 * field exactly.
 */
#include "session/learned_correction.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/enum_names.h"
#include "base/json.h"
#include "base/unicode.h"

namespace murmurel {
namespace {

// Reads the key as the number toJson writes with absoluteTime. A number that
// systemTimeFromAbsoluteTime cannot represent is reported as a shape error naming the key, just
// like a missing key.
SystemTime requireAbsoluteDate(const nlohmann::json& object, std::string_view key) {
  const std::optional<SystemTime> date = systemTimeFromAbsoluteTime(json::requireDouble(object, key));
  if (!date) throw json::JsonShapeError("\"" + std::string(key) + "\" is out of range");
  return *date;
}

// One name per enumerator. The static_assert below makes the build depend on
// coversDenseEnumeration accepting this table.
constexpr auto kCorrectionTypeNames = std::to_array<EnumName<CorrectionType>>({
    {CorrectionType::properNoun, "properNoun"},
    {CorrectionType::vocabulary, "vocabulary"},
    {CorrectionType::style, "style"},
});
static_assert(coversDenseEnumeration(kCorrectionTypeNames));

}  // namespace

// The fallback name is reached only for a value that is not in the table.
std::string_view toString(CorrectionType type) { return nameOf(kCorrectionTypeNames, type, "vocabulary"); }

std::optional<CorrectionType> correctionTypeFromString(std::string_view text) {
  return enumFromName(kCorrectionTypeNames, text);
}

// Built from the stored bytes without normalizing them. Two corrections that compare equal through
// canonical equivalence can still have different ids, and the type plays no part in the id.
std::string LearnedCorrection::id() const { return incorrectForm + "\u2192" + correctForm; }

bool LearnedCorrection::operator==(const LearnedCorrection& other) const {
  return canonicallyEquivalent(incorrectForm, other.incorrectForm) &&
         canonicallyEquivalent(correctForm, other.correctForm) && type == other.type &&
         occurrences == other.occurrences && firstSeenAt == other.firstSeenAt && lastSeenAt == other.lastSeenAt &&
         confidence == other.confidence;
}

nlohmann::json LearnedCorrection::toJson() const {
  return {{"incorrectForm", incorrectForm},
          {"correctForm", correctForm},
          {"type", std::string(toString(type))},
          {"occurrences", occurrences},
          {"firstSeenAt", absoluteTime(firstSeenAt)},
          {"lastSeenAt", absoluteTime(lastSeenAt)},
          {"confidence", confidence}};
}

LearnedCorrection LearnedCorrection::fromJson(const nlohmann::json& object) {
  LearnedCorrection correction;
  correction.incorrectForm = json::requireString(object, "incorrectForm");
  correction.correctForm = json::requireString(object, "correctForm");
  const std::optional<CorrectionType> type = correctionTypeFromString(json::requireString(object, "type"));
  if (!type) throw json::JsonShapeError("\"type\" is not a known correction type");
  correction.type = *type;
  correction.occurrences = json::requireInt64(object, "occurrences");
  correction.firstSeenAt = requireAbsoluteDate(object, "firstSeenAt");
  correction.lastSeenAt = requireAbsoluteDate(object, "lastSeenAt");
  correction.confidence = json::requireDouble(object, "confidence");
  return correction;
}

bool ShortcutEntry::operator==(const ShortcutEntry& other) const {
  return canonicallyEquivalent(trigger, other.trigger) && canonicallyEquivalent(expansion, other.expansion);
}

nlohmann::json ShortcutEntry::toJson() const { return {{"trigger", trigger}, {"expansion", expansion}}; }

ShortcutEntry ShortcutEntry::fromJson(const nlohmann::json& object) {
  return ShortcutEntry{json::requireString(object, "trigger"), json::requireString(object, "expansion")};
}

}  // namespace murmurel
