/*
 * Turns the process environment into the worker's polish settings: which runtime runs (mlx or
 * litert) and, for LiteRT, the model path, backend, token limit, speculative decoding flag and
 * cache folder. Settings are read from an EnvironmentMap, and most are first trimmed of Unicode
 * white space at both ends. Any unset, empty or unrecognized value falls back to a fixed default
 * rather than failing. Enumerations are matched case-insensitively through name tables that also
 * give the text they are logged by. Paths may begin with "~", and their defaults lie under the
 * home and cache folders that AppPaths supplies.
 */
#include "worker/polish_runtime_selection.h"

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "base/enum_names.h"
#include "base/paths.h"
#include "worker/model_config.h"

extern char** environ;

namespace murmurel {
namespace {

// White space and line breaks at both ends, by the Unicode White_Space property
// (no-break spaces and line separators included, as a user may paste them).
std::string_view trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    // U8_NEXT decodes one code point at begin into c and moves next past it; a malformed sequence
    // gives a negative c, which stops the trim there.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // U8_PREV steps previous back over one code point but never before begin, so the two loops
    // cannot cross.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Every text compared after lower-casing is plain ASCII, and no other character
// lower-cases into one of its letters, so ASCII lower-casing decides alike.
std::string lowered(std::string_view text) {
  std::string result(text);
  // Each byte goes through unsigned char because std::tolower needs a non-negative value.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::optional<std::string> lookup(const EnvironmentMap& environment, std::string_view name) {
  // The map's std::less<> comparator lets a string_view be looked up without building a string.
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

// "~" and "~/rest" become the home folder; "~user/rest" that user's home; anything
// else is left as it is.
std::string expandTilde(std::string_view path, const AppPaths& paths) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t slash = path.find('/');
  // The user name runs from after "~" to the first "/": for "~root/c" it is "root" and rest is
  // "/c", and for "~" both are empty.
  const std::string_view user = path.substr(1, slash == path.npos ? path.npos : slash - 1);
  const std::string_view rest = slash == path.npos ? std::string_view() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    home = paths.home.string();
  } else {
    const std::string name(user);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwnam_r fills entry using the caller's buffer; a failed lookup, an unknown user or a
    // missing home folder leaves the path exactly as written.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
      return std::string(path);
    }
    home = result->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Trailing separators were dropped from home (a lone "/" is kept), so a home of "/root/" with
  // rest "/c" gives "/root/c".
  return home + std::string(rest);
}

std::string joined(const std::filesystem::path& folder, std::string_view relative) {
  std::string base = folder.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing separators on the folder are dropped before one "/" is added, so "/home/u/" and
  // ".cache" give "/home/u/.cache".
  return base + "/" + std::string(relative);
}

// Chosen by these texts, case-insensitively, and logged by them.
constexpr auto kPolishRuntimeKindNames = std::to_array<EnumName<PolishRuntimeKind>>({
    {PolishRuntimeKind::mlx, "mlx"},
    {PolishRuntimeKind::litert, "litert"},
});
static_assert(coversDenseEnumeration(kPolishRuntimeKindNames));

constexpr auto kLiteRTBackendNames = std::to_array<EnumName<LiteRTModelConfig::Backend>>({
    {LiteRTModelConfig::Backend::cpu, "cpu"},
    {LiteRTModelConfig::Backend::gpu, "gpu"},
});
static_assert(coversDenseEnumeration(kLiteRTBackendNames));

}  // namespace

EnvironmentMap processEnvironment() {
  EnvironmentMap environment;
  // environ ends with a null entry. Each entry is split at its first "=", so "A=b=c" gives A with
  // the value "b=c". Entries with no "=" are skipped, and map emplace keeps the first of any
  // duplicate names.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == text.npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::string_view toString(PolishRuntimeKind kind) { return nameOf(kPolishRuntimeKindNames, kind, "litert"); }

std::string_view toString(LiteRTModelConfig::Backend backend) {
  return nameOf(kLiteRTBackendNames, backend, "gpu");
}

PolishRuntimeKind PolishRuntimeSelection::resolved(const EnvironmentMap& environment) {
  // For " MLX\n", the text is trimmed to "MLX", lowered to "mlx" and matched; unset, blank and
  // unknown values all land on litert.
  const auto value = lookup(environment, kVariable);
  if (!value) return PolishRuntimeKind::litert;
  const std::string_view text = trimmed(*value);
  if (text.empty()) return PolishRuntimeKind::litert;
  return enumFromName(kPolishRuntimeKindNames, lowered(text)).value_or(PolishRuntimeKind::litert);
}

std::string PolishRuntimeSelection::displayName(PolishRuntimeKind kind) {
  // Only mlx takes its name from the current model configuration; litert reports a fixed name.
  if (kind == PolishRuntimeKind::mlx) return std::string(ModelConfig::current().displayName);
  return "Gemma 4 E2B LiteRT";
}

LiteRTModelConfig LiteRTModelConfig::resolved(const EnvironmentMap& environment, const AppPaths& paths) {
  LiteRTModelConfig config;
  // Each field is resolved on its own from the same map, so a bad value in one variable resets
  // only that field to its default.
  config.modelPath = resolvedModelPath(environment, paths);
  config.backend = resolvedBackend(environment);
  // The token limit is passed untrimmed, so surrounding spaces make it fall back to
  // kDefaultMaxTokens.
  config.maxTokens = resolvedPositiveInt(lookup(environment, kMaxTokensVariable), kDefaultMaxTokens);
  config.speculativeDecoding = resolvedBool(lookup(environment, kSpeculativeDecodingVariable), true);
  config.cacheDirectory = resolvedCacheDirectory(environment, paths);
  return config;
}

WorkerPolishSettings WorkerPolishSettings::resolved(const EnvironmentMap& environment, const AppPaths& paths) {
  return WorkerPolishSettings{PolishRuntimeSelection::resolved(environment), LiteRTModelConfig::resolved(environment, paths)};
}

std::string LiteRTModelConfig::resolvedModelPath(const EnvironmentMap& environment, const AppPaths& paths) {
  if (const auto value = lookup(environment, kModelPathVariable)) {
    const std::string_view text = trimmed(*value);
    // A value of only white space counts as unset; otherwise a leading "~" is expanded and the
    // rest is kept as written.
    if (!text.empty()) return expandTilde(text, paths);
  }
  return joined(paths.home, kDefaultModelRelativePath);
}

LiteRTModelConfig::Backend LiteRTModelConfig::resolvedBackend(const EnvironmentMap& environment) {
  const auto value = lookup(environment, kBackendVariable);
  if (!value) return Backend::gpu;
  const std::string_view text = trimmed(*value);
  if (text.empty()) return Backend::gpu;
  return enumFromName(kLiteRTBackendNames, lowered(text)).value_or(Backend::gpu);
}

std::int64_t LiteRTModelConfig::resolvedPositiveInt(const std::optional<std::string>& value,
                                                    std::int64_t defaultValue) {
  if (!value || value->empty()) return defaultValue;
  // Exactly an optional sign and digits: no white space, no second sign, no fraction.
  std::string_view digits = *value;
  // The sign is skipped only to check that the rest is all digits; for "+-7" the rest is "-7",
  // which fails that check.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return defaultValue;
  for (char c : digits) {
    if (c < '0' || c > '9') return defaultValue;
  }
  // std::from_chars accepts a leading "-" but not "+", so only "+" is skipped here; "-7" parses to
  // -7 and then fails the positive check.
  const char* begin = value->data() + (value->front() == '+' ? 1 : 0);
  const char* end = value->data() + value->size();
  std::int64_t number = 0;
  const auto [rest, error] = std::from_chars(begin, end, number);
  // A value above the int64 maximum, such as "9223372036854775808", reports result_out_of_range
  // and falls back.
  if (error != std::errc() || rest != end) return defaultValue;  // out of range included
  return number > 0 ? number : defaultValue;
}

bool LiteRTModelConfig::resolvedBool(const std::optional<std::string>& value, bool defaultValue) {
  if (!value) return defaultValue;
  // The value is trimmed and lowered first, so " YES " reads as "yes"; words in neither list, such
  // as "maybe", keep defaultValue.
  const std::string text = lowered(trimmed(*value));
  if (text.empty()) return defaultValue;
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  return defaultValue;
}

// Follows the same rule as the model path: a non-blank value with "~" expanded, otherwise a
// LiteRTLM folder under paths.cacheFolder.
std::string LiteRTModelConfig::resolvedCacheDirectory(const EnvironmentMap& environment, const AppPaths& paths) {
  if (const auto value = lookup(environment, kCacheDirectoryVariable)) {
    const std::string_view text = trimmed(*value);
    if (!text.empty()) return expandTilde(text, paths);
  }
  // cacheFolder is already the MURMUREL folder among the user's caches.
  return joined(paths.cacheFolder, "LiteRTLM");
}

}  // namespace murmurel
