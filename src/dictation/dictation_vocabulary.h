#pragma once

#include <string>
#include <vector>

#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

// A correction learned from the user's edits, as far as dictation uses it.
struct DictationLearnedCorrection {
  std::string incorrectForm;
  std::string correctForm;
  bool isStyle = false;  // a style correction, as opposed to a name or a vocabulary word
  double confidence = 0;

  bool operator==(const DictationLearnedCorrection&) const = default;
};

// What the user has taught the application, as the vocabulary store holds it now.
struct DictationVocabulary {
  std::vector<std::string> customWords;
  std::vector<NativeShortcut> shortcuts;
  // Highest confidence first; equal confidences in stored order.
  std::vector<DictationLearnedCorrection> learnedCorrections;

  bool operator==(const DictationVocabulary&) const = default;
};

// Where the dictation service reads the vocabulary from. The store lives with the
// dictation session, above this library, which wires it in; tests hand in a fake.
// Called from any thread.
class DictationVocabularyProviding {
 public:
  virtual ~DictationVocabularyProviding() = default;
  virtual DictationVocabulary currentVocabulary() const = 0;
};

// One dictation's vocabulary snapshot.
struct DictationProcessingConfig {
  // Custom words and the words of confident name and vocabulary corrections, without
  // canonically equivalent duplicates, in no significant order.
  std::vector<std::string> allCustomWords;
  // Confident style corrections, highest confidence first.
  std::vector<DictationLearnedCorrection> styleCorrections;
  std::vector<NativeShortcut> shortcuts;

  bool operator==(const DictationProcessingConfig&) const = default;
};

}  // namespace murmurel
