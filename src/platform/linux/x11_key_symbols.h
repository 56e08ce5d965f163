#pragma once

#include <cstdint>
#include <optional>

namespace murmurel {

// The one mapping between the settings' virtual key codes and X keysyms.

// The keysym of the key, or nullopt for a code the table does not hold.
std::optional<unsigned long> x11KeysymForVirtualKey(std::uint16_t code);

// The virtual key code of a key's unshifted keysym, or nullopt.
std::optional<std::uint16_t> virtualKeyForX11Keysym(unsigned long keysym);

}  // namespace murmurel
