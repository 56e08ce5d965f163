/*
 * Chooses simplified or traditional Chinese from an ICU locale id and keeps the choice in the user
 * defaults. resolveDefault reads the locale's script, filling in ICU's likely subtags when the id
 * names none. resolvedFromUserDefaults prefers a stored, recognized value; otherwise it stores the
 * locale's default, so later calls return that stored value even after the locale changes.
 */
#include "dictation/chinese_variant.h"

#include <unicode/locid.h>

#include "base/user_defaults.h"

namespace murmurel {

ChineseVariant ChineseVariantResolution::resolveDefault(std::string_view localeId) {
  icu::Locale locale(std::string(localeId).c_str());
  if (locale.isBogus()) return ChineseVariant::traditional;
  std::string script = locale.getScript();
  if (script.empty()) {
    // "zh_CN" names no script, but everyone writing it expects simplified characters.
    UErrorCode status = U_ZERO_ERROR;
    locale.addLikelySubtags(status);
    // When adding likely subtags fails, the script stays empty and the result falls through to
    // traditional.
    if (U_SUCCESS(status)) script = locale.getScript();
  }
  return script == "Hans" ? ChineseVariant::simplified : ChineseVariant::traditional;
}

ChineseVariant ChineseVariantResolution::resolvedFromUserDefaults(UserDefaults& defaults, std::string_view localeId) {
  if (const auto stored = defaults.string(settings::kChineseVariant.key)) {
    if (const auto variant = chineseVariantFromString(*stored)) return *variant;
  }
  const ChineseVariant variant = resolveDefault(localeId);
  defaults.set(settings::kChineseVariant.key, toString(variant));
  return variant;
}

std::string ChineseVariantResolution::currentLocaleId() { return icu::Locale::getDefault().getName(); }

}  // namespace murmurel
