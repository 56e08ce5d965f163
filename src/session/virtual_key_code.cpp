/*
 * Maps the application's virtual key codes to display names through one table that is sorted by
 * code once, at compile time. virtualKeys hands out the sorted copy, virtualKeyName
 * binary-searches it, and the log helpers fall back to the bare number when a code has no entry.
 */
#include "session/virtual_key_code.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace murmurel {

namespace {

// Entries follow keyboard order, not code order (22 "6" comes before 23 "5", and 99 "F3" after 98
// "F7"), and some codes such as 10 and 52 have no entry. The size must equal the number of
// initializers: more is a compile error, and fewer would leave value-initialized entries with code
// 0 and an empty name.
constexpr std::array<VirtualKey, 80> kKeys{{
    {0, "A"},        {1, "S"},         {2, "D"},         {3, "F"},          {4, "H"},
    {5, "G"},        {6, "Z"},         {7, "X"},         {8, "C"},          {9, "V"},
    {11, "B"},       {12, "Q"},        {13, "W"},        {14, "E"},         {15, "R"},
    {16, "Y"},       {17, "T"},        {18, "1"},        {19, "2"},         {20, "3"},
    {21, "4"},       {22, "6"},        {23, "5"},        {24, "="},         {25, "9"},
    {26, "7"},       {27, "-"},        {28, "8"},        {29, "0"},         {30, "]"},
    {31, "O"},       {32, "U"},        {33, "["},        {34, "I"},         {35, "P"},
    {36, "Return"},  {37, "L"},        {38, "J"},        {39, "'"},         {40, "K"},
    {41, ";"},       {42, "\\"},       {43, ","},        {44, "/"},         {45, "N"},
    {46, "M"},       {47, "."},        {48, "Tab"},      {49, "Space"},     {50, "`"},
    {51, "Delete"},  {53, "Escape"},   {56, "Shift"},    {58, "Option"},    {59, "Control"},
    {96, "F5"},      {97, "F6"},       {98, "F7"},       {99, "F3"},        {100, "F8"},
    {101, "F9"},     {103, "F11"},     {105, "F13"},     {107, "F14"},      {109, "F10"},
    {111, "F12"},    {113, "F15"},     {114, "Insert"},  {115, "Home"},     {116, "Page Up"},
    {117, "Forward Delete"}, {118, "F4"}, {119, "End"},  {120, "F2"},       {121, "Page Down"},
    {122, "F1"},     {123, "Left"},    {124, "Right"},   {125, "Down"},     {126, "Up"},
}};

// Sorts a copy by code in a constant expression, so the ordering work happens at compile time and
// the table as written can stay in keyboard order.
constexpr std::array<VirtualKey, kKeys.size()> sortedKeys() {
  auto keys = kKeys;
  std::sort(keys.begin(), keys.end(), [](const VirtualKey& a, const VirtualKey& b) { return a.code < b.code; });
  return keys;
}

// Every lookup and virtualKeys() rely on this copy being in ascending code order.
constexpr auto kSortedKeys = sortedKeys();

}  // namespace

std::span<const VirtualKey> virtualKeys() { return kSortedKeys; }

bool isModifierVirtualKey(std::uint16_t code) {
  return code == kVirtualKeyShift || code == kVirtualKeyOption || code == kVirtualKeyControl;
}

std::optional<std::string_view> virtualKeyName(std::uint16_t code) {
  // lower_bound yields the first entry whose code is not below `code`. Looking up 10 lands on 11
  // "B".
  const auto found = std::lower_bound(kSortedKeys.begin(), kSortedKeys.end(), code,
                                      [](const VirtualKey& key, std::uint16_t wanted) { return key.code < wanted; });
  // This catches both a code above the highest entry and a code that falls into a gap, like 10.
  if (found == kSortedKeys.end() || found->code != code) return std::nullopt;
  return found->name;
}

std::string virtualKeyLogName(std::uint16_t code) {
  const auto name = virtualKeyName(code);
  // For example, 49 gives "Space" and 10 gives "10".
  return name ? std::string(*name) : std::to_string(code);
}

std::string modifierMaskLogText(std::uint64_t mask) {
  // Sixteen hex digits cover any 64-bit mask, and the seventeenth byte holds the terminator, so
  // nothing is cut off. A mask of 255 gives "ff".
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(mask));
  return text;
}

}  // namespace murmurel
