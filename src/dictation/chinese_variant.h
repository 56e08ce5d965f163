#pragma once

#include <string>
#include <string_view>

#include "dictation_values/polish_choices.h"

namespace murmurel {

class UserDefaults;

struct ChineseVariantResolution {
  // The locale's script (its likely script when it names none): Hans gives simplified,
  // every other script, and a locale whose script cannot be told, traditional.
  // `localeId` is an ICU locale id ("zh_CN", "zh-Hant-HK", "en_US").
  static ChineseVariant resolveDefault(std::string_view localeId);
  // The stored variant; a missing or unknown value is replaced in `defaults` by the
  // locale's default.
  static ChineseVariant resolvedFromUserDefaults(UserDefaults& defaults, std::string_view localeId);
  // The process's ICU default locale (from LANG and LC_*).
  static std::string currentLocaleId();
};

}  // namespace murmurel
