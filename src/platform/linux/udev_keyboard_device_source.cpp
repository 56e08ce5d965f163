/*
 * Turns udev's records of input devices into KeyboardDevice values. keyboards() enumerates the
 * input subsystem filtered to ID_INPUT_KEYBOARD=1 and keeps only the inputN parent devices. It
 * copies each device's properties into a bounded map and hands that map to
 * keyboardDeviceFromUdevProperties. That mapping depends only on the map, so tests can feed it
 * fixed property sets. Malformed ids become nullopt fields rather than dropping the device. Every
 * udev object is held by a unique_ptr with UdevDeleter, so each early return releases it.
 */
#include "platform/linux/udev_keyboard_device_source.h"

#include <libudev.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace murmurel {

namespace {

// Bounds on what one device may hand us.
constexpr std::size_t kMaxDevices = 4096;
// Properties beyond 512 on one device are dropped, and single values longer than 4096 bytes are
// skipped.
constexpr std::size_t kMaxProperties = 512;
constexpr std::size_t kMaxValueLength = 4096;

// Bus numbers of the kernel's input ids (linux/input.h).
constexpr std::int64_t kBusUsb = 0x03;
constexpr std::int64_t kBusBluetooth = 0x05;
constexpr std::int64_t kBusI8042 = 0x11;
constexpr std::int64_t kBusI2c = 0x18;
constexpr std::int64_t kBusHost = 0x19;
constexpr std::int64_t kBusSpi = 0x1C;

// 1 to 8 hexadecimal digits, nothing else.
std::optional<std::int64_t> parseHex(std::string_view text) {
  // At most eight digits keep the value within 32 bits, so the int64 cannot overflow. For example,
  // "5ac" gives 0x5AC, while the nine digits "123456789" give nullopt. A 0x prefix or a sign is
  // rejected.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Returns a copy of the value, or nullopt when the key is absent. An empty value still counts as
// present.
std::optional<std::string> property(const std::map<std::string, std::string>& properties, const char* name) {
  const auto found = properties.find(name);
  if (found == properties.end()) return std::nullopt;
  return found->second;
}

// The fields of "bus/vendor/product/version".
std::optional<std::int64_t> productField(const std::map<std::string, std::string>& properties, int index) {
  const auto product = property(properties, "PRODUCT");
  if (!product) return std::nullopt;
  std::string_view rest = *product;
  // Walks the slash-separated fields. For PRODUCT "3/46d/c31c/110", index 1 yields parseHex("46d")
  // = 0x46D. An index past the last field gives nullopt, and "x/y" at index 0 gives nullopt from
  // parseHex.
  for (int i = 0;; ++i) {
    const std::size_t slash = rest.find('/');
    const std::string_view field = rest.substr(0, slash);
    if (i == index) return parseHex(field);
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<bool> builtInFromPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // This is a substring test, so "pci-0000:00:14.0-usb-0:2:1.0" is external, while any other
  // non-empty path, such as "platform-i8042-serio-0", is internal.
  if (path.find("usb") != std::string_view::npos || path.find("bluetooth") != std::string_view::npos) return false;
  return true;
}

std::optional<bool> builtInFromBus(std::int64_t bus) {
  switch (bus) {
    case kBusUsb:
    case kBusBluetooth:
      return false;
    case kBusI8042:
    case kBusI2c:
    case kBusHost:
    case kBusSpi:
      return true;
    default:
      // A bus number not listed leaves built-in undetermined rather than guessed.
      return std::nullopt;
  }
}

// One deleter type with an overload for each udev object, so every unique_ptr in keyboards() can
// share it.
struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_enumerate* enumeration) const { udev_enumerate_unref(enumeration); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
};

}  // namespace

std::optional<KeyboardDevice> keyboardDeviceFromUdevProperties(const std::map<std::string, std::string>& properties) {
  // Only the exact value "1" counts. A missing property compares nullopt with "1" and is rejected
  // too.
  if (property(properties, "ID_INPUT_KEYBOARD") != "1") return std::nullopt;
  KeyboardDevice device;
  if (const auto vendor = property(properties, "ID_VENDOR_ID")) {
    // A malformed ID_VENDOR_ID gives no vendor. PRODUCT is used only when ID_VENDOR_ID is absent.
    device.vendorId = parseHex(*vendor);
  } else {
    device.vendorId = productField(properties, 1);
  }
  const auto integration = property(properties, "ID_INTEGRATION");
  if (integration == "internal") {
    device.builtIn = true;
  } else if (integration == "external") {
    device.builtIn = false;
  } else if (const auto path = property(properties, "ID_PATH"); path && !path->empty()) {
    device.builtIn = builtInFromPath(*path);
  } else if (const auto bus = productField(properties, 0)) {
    device.builtIn = builtInFromBus(*bus);
  }
  return device;
}

// nullopt means udev itself failed. An empty vector means the listing worked and found no
// keyboard.
std::optional<std::vector<KeyboardDevice>> UdevKeyboardDeviceSource::keyboards() {
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return std::nullopt;
  std::unique_ptr<udev_enumerate, UdevDeleter> enumeration(udev_enumerate_new(context.get()));
  if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "input") < 0 ||
      udev_enumerate_add_match_property(enumeration.get(), "ID_INPUT_KEYBOARD", "1") < 0 ||
      udev_enumerate_scan_devices(enumeration.get()) < 0) {
    return std::nullopt;
  }
  std::vector<KeyboardDevice> keyboards;
  std::size_t seen = 0;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
    // The cap counts list entries, including those skipped later.
    if (++seen > kMaxDevices) break;
    std::unique_ptr<udev_device, UdevDeleter> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    // The event and legacy nodes below an input device repeat its properties.
    const char* sysname = udev_device_get_sysname(device.get());
    // This is a prefix test: "input5" is kept, and child nodes such as "event3" are dropped.
    if (sysname == nullptr || std::string_view(sysname).rfind("input", 0) != 0) continue;
    std::map<std::string, std::string> properties;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_device_get_properties_list_entry(device.get())) {
      if (properties.size() >= kMaxProperties) break;
      const char* name = udev_list_entry_get_name(item);
      const char* value = udev_list_entry_get_value(item);
      if (name == nullptr || value == nullptr) continue;
      const std::string_view text(value);
      if (text.size() > kMaxValueLength) continue;
      // emplace keeps the first value if a name repeats.
      properties.emplace(name, text);
    }
    if (auto keyboard = keyboardDeviceFromUdevProperties(properties)) keyboards.push_back(*keyboard);
  }
  return keyboards;
}

}  // namespace murmurel
