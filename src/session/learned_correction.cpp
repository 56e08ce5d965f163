#include "session/learned_correction.h"

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/json.h"
#include "base/unicode.h"

namespace murmurel {
namespace {

SystemTime requireAbsoluteDate(const nlohmann::json& object, std::string_view key) {
  const std::optional<SystemTime> date = systemTimeFromAbsoluteTime(json::requireDouble(object, key));
  if (!date) throw json::JsonShapeError("\"" + std::string(key) + "\" is out of range");
  return *date;
}

}  // namespace

std::string_view toString(CorrectionType type) {
  switch (type) {
    case CorrectionType::properNoun:
      return "properNoun";
    case CorrectionType::vocabulary:
      return "vocabulary";
    case CorrectionType::style:
      return "style";
  }
  return "vocabulary";
}

std::optional<CorrectionType> correctionTypeFromString(std::string_view text) {
  for (CorrectionType type : {CorrectionType::properNoun, CorrectionType::vocabulary, CorrectionType::style}) {
    if (text == toString(type)) return type;
  }
  return std::nullopt;
}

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
