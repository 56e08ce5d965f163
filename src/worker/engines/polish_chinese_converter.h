#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace murmurel {

// Script conversion of Chinese text with OpenCC. Traditional output uses Taiwan's
// standard character forms ("s2tw": character variants only, no regional vocabulary,
// so the user's words stay the user's words). Simplified output first normalises to
// those forms and then converts ("s2tw" then "tw2s"): "tw2s" alone would turn an
// already simplified 么 into 幺, and "t2s" alone misses Taiwan forms such as 著急.
// Both directions leave text that is already in the target script unchanged.
class PolishChineseConverter {
 public:
  // Throws PolishTextEngineException(loadFailed) when OpenCC or its data is missing.
  PolishChineseConverter();
  ~PolishChineseConverter();
  PolishChineseConverter(const PolishChineseConverter&) = delete;
  PolishChineseConverter& operator=(const PolishChineseConverter&) = delete;

  std::string toTraditional(std::string_view utf8) const;
  std::string toSimplified(std::string_view utf8) const;

 private:
  struct Converters;
  std::unique_ptr<Converters> converters_;
  // OpenCC documents no thread safety for its converters; requests rarely overlap.
  mutable std::mutex mutex_;
};

}  // namespace murmurel
