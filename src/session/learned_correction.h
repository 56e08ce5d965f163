#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/iso8601.h"

namespace murmurel {

enum class CorrectionType { properNoun, vocabulary, style };

// "properNoun", "vocabulary", "style": the stored and displayed form.
std::string_view toString(CorrectionType type);
std::optional<CorrectionType> correctionTypeFromString(std::string_view text);

// A change the user made to inserted words, learned so that later dictations get it
// right. Text fields compare under canonical equivalence, the rest exactly.
struct LearnedCorrection {
  std::string incorrectForm;
  std::string correctForm;
  CorrectionType type = CorrectionType::vocabulary;
  std::int64_t occurrences = 1;
  SystemTime firstSeenAt;
  SystemTime lastSeenAt;
  double confidence = 0.5;

  // incorrectForm + "→" + correctForm.
  std::string id() const;

  bool operator==(const LearnedCorrection& other) const;

  // The form of the vocabulary file: dates as seconds since 2001 (JSON numbers). Every
  // key is required; fromJson throws json::JsonShapeError.
  nlohmann::json toJson() const;
  static LearnedCorrection fromJson(const nlohmann::json& object);
};

// A spoken trigger and the text it stands for. Identified by its trigger.
struct ShortcutEntry {
  std::string trigger;
  std::string expansion;

  const std::string& id() const { return trigger; }

  bool operator==(const ShortcutEntry& other) const;

  nlohmann::json toJson() const;
  static ShortcutEntry fromJson(const nlohmann::json& object);
};

}  // namespace murmurel
