/*
 * Tests the two-way mapping between the settings' virtual key codes and X keysyms. Every listed
 * key must have its own keysym that maps back to it, and the keys the paste shortcuts press must
 * map to their exact keysyms.
 */
#include "platform/linux/x11_key_symbols.h"

#include <set>

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "session/virtual_key_code.h"

namespace murmurel {
namespace {

TEST(X11KeySymbols, EveryKeyTheSettingsKnowHasOneKeysymAndMapsBack) {
  std::set<unsigned long> keysyms;
  for (const VirtualKey& key : virtualKeys()) {
    const auto keysym = x11KeysymForVirtualKey(key.code);
    ASSERT_TRUE(keysym.has_value()) << key.name;
    // A failed insert means two codes share one keysym, so the reverse lookup could return only
    // one of them.
    EXPECT_TRUE(keysyms.insert(*keysym).second) << key.name << " shares its keysym";
    EXPECT_EQ(virtualKeyForX11Keysym(*keysym), key.code) << key.name;
  }
}

TEST(X11KeySymbols, TheKeysTheApplicationUsesMapToTheirKeysyms) {
  EXPECT_EQ(x11KeysymForVirtualKey(kVirtualKeySpace), XK_space);
  EXPECT_EQ(x11KeysymForVirtualKey(kVirtualKeyEscape), XK_Escape);
  EXPECT_EQ(x11KeysymForVirtualKey(kVirtualKeyV), XK_v);
  EXPECT_EQ(x11KeysymForVirtualKey(kVirtualKeyControl), XK_Control_L);
  EXPECT_EQ(x11KeysymForVirtualKey(kVirtualKeyShift), XK_Shift_L);
  EXPECT_EQ(x11KeysymForVirtualKey(kVirtualKeyInsert), XK_Insert);
  EXPECT_EQ(x11KeysymForVirtualKey(63), std::nullopt);  // Fn has no keysym
  EXPECT_EQ(virtualKeyForX11Keysym(XK_V), std::nullopt) << "only the unshifted keysym is a key";
  EXPECT_EQ(virtualKeyForX11Keysym(XK_Super_L), std::nullopt);
}

}  // namespace
}  // namespace murmurel
