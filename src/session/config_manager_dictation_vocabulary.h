#pragma once

#include "dictation/dictation_vocabulary.h"

namespace murmurel {

class ConfigManager;

// The vocabulary store as the dictation service reads it.
class ConfigManagerDictationVocabulary final : public DictationVocabularyProviding {
 public:
  // `store` must outlive this.
  explicit ConfigManagerDictationVocabulary(const ConfigManager& store) : store_(store) {}

  DictationVocabulary currentVocabulary() const override;

 private:
  const ConfigManager& store_;
};

}  // namespace murmurel
