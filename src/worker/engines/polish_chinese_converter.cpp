/*
 * Loads two OpenCC configurations once, at construction, and turns any std::exception raised while
 * loading them into PolishTextEngineException(loadFailed). Conversions run under one mutex. The
 * simplified direction chains both converters while holding that lock.
 */
#include "worker/engines/polish_chinese_converter.h"

#include <opencc/SimpleConverter.hpp>

#include "worker/engines/polish_text_engine_error.h"

namespace murmurel {

// Defined here so the OpenCC header stays out of polish_chinese_converter.h.
struct PolishChineseConverter::Converters {
  opencc::SimpleConverter toTaiwanForms{"s2tw.json"};
  opencc::SimpleConverter taiwanToSimplified{"tw2s.json"};
};

PolishChineseConverter::PolishChineseConverter() {
  try {
    // Both configurations load in Converters' member initialisers, so a failure in either surfaces
    // from make_unique.
    converters_ = std::make_unique<Converters>();
  } catch (const std::exception& error) {
    throw PolishTextEngineException(PolishTextEngineError::loadFailed,
                                    std::string("Chinese conversion tables unavailable: ") + error.what());
  }
}

PolishChineseConverter::~PolishChineseConverter() = default;

std::string PolishChineseConverter::toTraditional(std::string_view utf8) const {
  std::lock_guard lock(mutex_);
  return converters_->toTaiwanForms.Convert(utf8.data(), utf8.size());
}

std::string PolishChineseConverter::toSimplified(std::string_view utf8) const {
  std::lock_guard lock(mutex_);
  // The intermediate copy in Taiwan forms is the input to tw2s.
  const std::string traditional = converters_->toTaiwanForms.Convert(utf8.data(), utf8.size());
  return converters_->taiwanToSimplified.Convert(traditional);
}

}  // namespace murmurel
