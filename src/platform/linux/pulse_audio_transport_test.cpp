/*
 * Checks, table by table row, how a source's bus, API and class properties map to a transport
 * type; each row gives the three property strings and the expected type, and a failing row prints
 * the strings joined by slashes.
 */
#include "platform/linux/pulse_audio_input_system.h"

#include <gtest/gtest.h>

namespace murmurel {
namespace {

TEST(PulseAudioTransportTest, TheSourcesPropertiesTellHowItIsAttached) {
  using T = AudioTransportType;
  struct Case {
    const char* bus;
    const char* api;
    const char* deviceClass;
    T transport;
  };
  // The rows cover a bus that decides alone, bluez with no bus, and the fallbacks: a source with
  // no properties at all is virtualDevice, while an alsa sound source with no bus is unknown.
  const Case cases[] = {
      {"usb", "alsa", "sound", T::usb},
      {"bluetooth", "bluez", "sound", T::bluetooth},
      {"", "bluez", "sound", T::bluetooth},
      {"pci", "alsa", "sound", T::builtIn},
      {"platform", "alsa", "sound", T::builtIn},
      {"", "raop", "", T::airPlay},
      {"", "", "monitor", T::virtualDevice},
      {"", "alsa", "filter", T::virtualDevice},
      {"", "", "", T::virtualDevice},  // a FIFO or another source no sound card backs
      {"firewire", "alsa", "sound", T::other},
      {"", "alsa", "sound", T::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PulseAudioInputSystem::transportFromProperties(c.bus, c.api, c.deviceClass), c.transport)
        << c.bus << "/" << c.api << "/" << c.deviceClass;
  }
}

}  // namespace
}  // namespace murmurel
