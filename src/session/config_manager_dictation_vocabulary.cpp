/*
 * Builds the dictation service's vocabulary by reading the store's custom words, shortcuts and
 * learned corrections through its public getters and copying each item into the dictation types.
 */
#include "session/config_manager_dictation_vocabulary.h"

#include "session/config_manager.h"

namespace murmurel {

DictationVocabulary ConfigManagerDictationVocabulary::currentVocabulary() const {
  DictationVocabulary vocabulary;
  vocabulary.customWords = store_.getCustomWords();
  for (const ShortcutEntry& shortcut : store_.getShortcuts()) {
    vocabulary.shortcuts.push_back(NativeShortcut{shortcut.trigger, shortcut.expansion});
  }
  for (const LearnedCorrection& correction : store_.getLearnedCorrections()) {
    // Corrections keep the getter's order, highest confidence first; the third field is true only
    // for the style type, so proper nouns and vocabulary both give false.
    vocabulary.learnedCorrections.push_back(DictationLearnedCorrection{correction.incorrectForm, correction.correctForm,
                                                                       correction.type == CorrectionType::style,
                                                                       correction.confidence});
  }
  return vocabulary;
}

}  // namespace murmurel
