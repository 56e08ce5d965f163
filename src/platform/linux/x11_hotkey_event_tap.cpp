#include "platform/linux/x11_hotkey_event_tap.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_key_symbols.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/virtual_key_code.h"

namespace murmurel {

namespace {

using Flags = HotkeyModifierFlags;

// The device id of modifiers found held when listening began (real ids start at 2).
constexpr int kSeededDevice = 0;
constexpr std::uint16_t kNoVirtualKey = 0xFFFF;

}  // namespace

// Everything that lives with one connection to the display. Only the tap's thread
// touches it.
class X11HotkeyEventTap::Listener {
 public:
  // One key held through passive grabs: its keycode with each base modifier state, each
  // base also with Caps Lock and Num Lock on. `flags` name the bases for the log.
  struct Hold {
    int keycode = 0;
    std::vector<unsigned> bases;
    std::vector<std::uint64_t> flags;
    bool operator==(const Hold&) const = default;
  };

  // nullptr with `failure` filled when the display cannot serve as a tap.
  static std::unique_ptr<Listener> open(X11HotkeyEventTap& owner, HotkeyTapState& failure) {
    auto connection = X11Connection::open(owner.options_.displayName);
    if (!connection) {
      failure = {HotkeyTapStatus::displayUnavailable, false, false, false, "the X display cannot be opened"};
      return nullptr;
    }
    Display* display = connection->display();
    int opcode = 0, eventBase = 0, errorBase = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &eventBase, &errorBase)) {
      failure = {HotkeyTapStatus::inputExtensionUnavailable, false, false, false,
                 "the X display has no XInput extension"};
      return nullptr;
    }
    // 2.2 delivers raw events even while another client grabs the keyboard.
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
      failure = {HotkeyTapStatus::inputExtensionUnavailable, false, false, false,
                 "the X display offers XInput " + std::to_string(major) + "." + std::to_string(minor) +
                     ", 2.2 is needed"};
      return nullptr;
    }
    int xtestEvent = 0, xtestError = 0, xtestMajor = 0, xtestMinor = 0;
    const bool xtest = XTestQueryExtension(display, &xtestEvent, &xtestError, &xtestMajor, &xtestMinor) != 0;
    return std::unique_ptr<Listener>(new Listener(owner, std::move(connection), opcode, xtest));
  }

  ~Listener() {
    if (!connection_->lost()) {
      releaseHolds();
      connection_->sync();
    }
  }

  bool syntheticKeysAvailable() const { return xtest_; }
  int fd() const { return connection_->fd(); }
  bool lost() const { return connection_->lost(); }
  std::uint64_t flags() const { return lastFlags_; }
  void markHoldsStale() { holdsStale_ = true; }
  std::uint64_t handledCount() const { return handled_; }

  // Subscribes, learns the keyboard and takes the holds. `flagsBefore` are the flags
  // a lost connection last reported; a difference is reported now. false when the
  // connection broke meanwhile.
  bool begin(HotkeyEventHandler& handler, std::optional<std::uint64_t> flagsBefore) {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> keys{};
    XISetMask(keys.data(), XI_RawKeyPress);
    XISetMask(keys.data(), XI_RawKeyRelease);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> devices{};
    XISetMask(devices.data(), XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, static_cast<int>(keys.size()), keys.data()},
                            {XIAllDevices, static_cast<int>(devices.size()), devices.data()}};
    XISelectEvents(display_, root_, masks, 2);
    XSelectInput(display_, root_, PropertyChangeMask);
    // Subscribed before the keyboard is read, so no change between the two is lost.
    loadKeyboardMap();
    loadDevices();
    seedPressedModifiers();
    lastFlags_ = heldFlags();
    syncHolds(handler, true);
    if (flagsBefore && *flagsBefore != lastFlags_) {
      handler.handleEvent({HotkeyEventType::flagsChanged, 0, lastFlags_});
    }
    const bool alive = connection_->sync();
    connection_->takeError();
    return alive;
  }

  // Handles every event Xlib has queued or can read without blocking, and brings the
  // holds up to date. false when the connection is lost.
  bool drain(HotkeyEventHandler& handler) {
    for (;;) {
      if (connection_->lost()) return false;
      if (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        ++handled_;
        dispatch(event, handler);
        continue;
      }
      if (connection_->lost()) return false;
      if (!holdsStale_) return true;
      holdsStale_ = false;
      const bool force = forceRegrab_;
      forceRegrab_ = false;
      syncHolds(handler, force);
    }
  }

  // Waits until the server has handled every request sent so far.
  bool roundTrip() { return connection_->sync(); }

 private:
  Listener(X11HotkeyEventTap& owner, std::unique_ptr<X11Connection> connection, int opcode, bool xtest)
      : owner_(owner),
        connection_(std::move(connection)),
        display_(connection_->display()),
        root_(DefaultRootWindow(display_)),
        xiOpcode_(opcode),
        xtest_(xtest),
        bracketAtom_(XInternAtom(display_, kSyntheticKeysPropertyName, False)),
        xtestDeviceAtom_(XInternAtom(display_, "XTEST Device", False)) {}

  void dispatch(XEvent& event, HotkeyEventHandler& handler) {
    if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
      if (!XGetEventData(display_, &event.xcookie)) return;
      switch (event.xcookie.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease:
          onRawKey(*static_cast<const XIRawEvent*>(event.xcookie.data), event.xcookie.evtype == XI_RawKeyPress,
                   handler);
          break;
        case XI_KeyPress:
        case XI_KeyRelease:
          onHeldKey(*static_cast<const XIDeviceEvent*>(event.xcookie.data), event.xcookie.evtype == XI_KeyPress,
                    handler);
          break;
        case XI_HierarchyChanged:
          onHierarchyChanged(handler);
          break;
        default:
          break;
      }
      XFreeEventData(display_, &event.xcookie);
    } else if (event.type == PropertyNotify) {
      if (event.xproperty.window == root_ && event.xproperty.atom == bracketAtom_) {
        inSyntheticBurst_ = event.xproperty.state == PropertyNewValue;
      }
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request != MappingPointer) {
        // Keys held across the change keep their releases, still to come in order. Only
        // a key that stands for a modifier now and did not before is looked up: the
        // server's view already has presses whose events are queued behind this one,
        // which would make a modifier held early.
        const std::array<std::uint64_t, 256> flagsBefore = keyFlags_;
        loadKeyboardMap();
        for (auto it = pressedKeys_.begin(); it != pressedKeys_.end();) {
          it = keyFlags_[it->second] == 0 ? pressedKeys_.erase(it) : std::next(it);
        }
        seedPressedModifiers(&flagsBefore);
        reportFlags(handler);
        holdsStale_ = true;
        forceRegrab_ = true;
      }
    }
  }

  bool isOurs(int sourceDevice) const { return inSyntheticBurst_ && xtestDevices_.count(sourceDevice) != 0; }

  // Every key is seen here, held or not. Modifiers are followed as flags; another key
  // is reported only as it goes down while a modifier is held, and never kept.
  void onRawKey(const XIRawEvent& raw, bool press, HotkeyEventHandler& handler) {
    // A key may follow a change of the settings; the holds are checked after the batch.
    holdsStale_ = true;
    const int keycode = raw.detail;
    if (keycode < 0 || keycode >= static_cast<int>(keyFlags_.size())) return;
    if (isOurs(raw.sourceid)) return;
    if (keyFlags_[keycode] == 0) {
      if (press && lastFlags_ != 0) {
        handler.handleEvent({HotkeyEventType::observedKeyDown, virtualKey(keycode), lastFlags_});
      }
      return;
    }
    followModifier(raw.sourceid, keycode, press, handler);
  }

  void followModifier(int device, int keycode, bool press, HotkeyEventHandler& handler) {
    if (press) {
      pressedKeys_.insert({device, keycode});
    } else {
      pressedKeys_.erase({device, keycode});
      pressedKeys_.erase({kSeededDevice, keycode});
    }
    reportFlags(handler);
  }

  // A key that reached us through a hold: the chord key, Escape while recording, or a
  // key typed while one of them is down (the hold then has the whole keyboard).
  void onHeldKey(const XIDeviceEvent& key, bool press, HotkeyEventHandler& handler) {
    HotkeyEventDisposition disposition = HotkeyEventDisposition::deliver;
    const bool modifier = key.detail >= 0 && key.detail < static_cast<int>(keyFlags_.size()) && keyFlags_[key.detail] != 0;
    if (!isOurs(key.sourceid) && modifier) {
      // While a hold of ours is active the server sends us no raw events: a modifier let
      // go meanwhile (Control before the chord's Space) is seen only here.
      followModifier(key.sourceid, key.detail, press, handler);
    } else if (!isOurs(key.sourceid)) {
      const HotkeyEvent event{press ? HotkeyEventType::keyDown : HotkeyEventType::keyUp, virtualKey(key.detail),
                              flagsOfState(static_cast<unsigned>(key.mods.effective))};
      disposition = handler.handleEvent(event);
    }
    // A press that started a hold has frozen the keyboard until we answer. Repeats can
    // start one too (a key held since before the hold), so every press gets an answer;
    // one that froze nothing is ignored by the server.
    if (press) {
      XIAllowEvents(display_, key.deviceid,
                    disposition == HotkeyEventDisposition::swallow ? XIAsyncDevice : XIReplayDevice, key.time);
      XFlush(display_);
    }
    if (disposition == HotkeyEventDisposition::swallow) owner_.countSwallowed();
  }

  void onHierarchyChanged(HotkeyEventHandler& handler) {
    const std::vector<int> mastersBefore = masterKeyboards_;
    loadDevices();
    // Keys of a device that went away were never released.
    for (auto it = pressedKeys_.begin(); it != pressedKeys_.end();) {
      it = (it->first != kSeededDevice && allDevices_.count(it->first) == 0) ? pressedKeys_.erase(it) : std::next(it);
    }
    reportFlags(handler);
    if (masterKeyboards_ != mastersBefore) {
      holdsStale_ = true;
      forceRegrab_ = true;
    }
  }

  void reportFlags(HotkeyEventHandler& handler) {
    const std::uint64_t flags = heldFlags();
    if (flags == lastFlags_) return;
    lastFlags_ = flags;
    handler.handleEvent({HotkeyEventType::flagsChanged, 0, flags});
  }

  std::uint64_t heldFlags() const {
    std::uint64_t flags = 0;
    for (const auto& [device, keycode] : pressedKeys_) flags |= keyFlags_[keycode];
    return flags;
  }

  std::uint64_t flagsOfState(unsigned state) const {
    std::uint64_t flags = 0;
    for (int row = 0; row < 8; ++row) {
      if ((state & (1u << row)) == 0) continue;
      flags |= row == LockMapIndex ? Flags::capsLock : rowFlags_[row];
    }
    return flags;
  }

  std::uint16_t virtualKey(int keycode) const {
    const KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
    return virtualKeyForX11Keysym(keysym).value_or(kNoVirtualKey);
  }

  // Which modifier rows stand for which flags, and which keys set them.
  void loadKeyboardMap() {
    keyFlags_.fill(0);
    rowFlags_.fill(0);
    numLockMask_ = 0;
    rowFlags_[ShiftMapIndex] = Flags::shift;
    rowFlags_[ControlMapIndex] = Flags::control;
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (map == nullptr) return;
    const int perRow = map->max_keypermod;
    for (int row = Mod1MapIndex; row <= Mod5MapIndex; ++row) {
      for (int i = 0; i < perRow; ++i) {
        const KeyCode keycode = map->modifiermap[row * perRow + i];
        if (keycode == 0) continue;
        switch (XkbKeycodeToKeysym(display_, keycode, 0, 0)) {
          case XK_Alt_L:
          case XK_Alt_R:
          case XK_Meta_L:
          case XK_Meta_R:
            rowFlags_[row] |= Flags::option;
            break;
          case XK_Super_L:
          case XK_Super_R:
          case XK_Hyper_L:
          case XK_Hyper_R:
            rowFlags_[row] |= Flags::fn;
            break;
          case XK_Num_Lock:
            numLockMask_ = 1u << row;
            break;
          default:
            break;
        }
      }
    }
    for (int row = 0; row < 8; ++row) {
      if (row == LockMapIndex) continue;  // Caps Lock is a toggle, never held
      for (int i = 0; i < perRow; ++i) {
        const KeyCode keycode = map->modifiermap[row * perRow + i];
        if (keycode != 0) keyFlags_[keycode] |= rowFlags_[row];
      }
    }
    XFreeModifiermap(map);
    escapeKeycode_ = XKeysymToKeycode(display_, XK_Escape);
  }

  void loadDevices() {
    masterKeyboards_.clear();
    xtestDevices_.clear();
    allDevices_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count && devices != nullptr; ++i) {
      const XIDeviceInfo& device = devices[i];
      allDevices_.insert(device.deviceid);
      if (device.use == XIMasterKeyboard) masterKeyboards_.push_back(device.deviceid);
      if ((device.use == XISlaveKeyboard || device.use == XIFloatingSlave) && isXtestDevice(device.deviceid)) {
        xtestDevices_.insert(device.deviceid);
      }
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    connection_->takeError();
  }

  bool isXtestDevice(int device) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XIGetProperty(display_, device, xtestDeviceAtom_, 0, 1, False, XA_INTEGER, &type, &format,
                                     &items, &after, &data) == Success &&
                       data != nullptr && items > 0 && format == 8 && data[0] != 0;
    if (data != nullptr) XFree(data);
    return found;
  }

  // The modifiers held now, as the server has them; with `flagsBefore` (the key flags
  // before a change of the keyboard map), only the keys that were no modifier then.
  void seedPressedModifiers(const std::array<std::uint64_t, 256>* flagsBefore = nullptr) {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (int keycode = 0; keycode < 256; ++keycode) {
      const bool down = (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1u;
      const bool wanted = flagsBefore == nullptr || (*flagsBefore)[keycode] == 0;
      if (down && wanted && keyFlags_[keycode] != 0) pressedKeys_.insert({kSeededDevice, keycode});
    }
  }

  // The X modifier mask for the flags, or nullopt when the keyboard map lacks one.
  std::optional<unsigned> xMask(std::uint64_t flags) const {
    unsigned mask = 0;
    for (std::uint64_t flag : {Flags::shift, Flags::control, Flags::option, Flags::fn}) {
      if ((flags & flag) == 0) continue;
      std::optional<unsigned> found;
      for (int row = 0; row < 8 && !found; ++row) {
        if ((rowFlags_[row] & flag) != 0) found = 1u << row;
      }
      if (!found) return std::nullopt;
      mask |= *found;
    }
    return mask;
  }

  std::optional<Hold> chordHold(const HotkeyChordBinding& binding, std::string& whyNot) const {
    const auto keysym = x11KeysymForVirtualKey(binding.keyCode);
    const KeyCode keycode = keysym ? XKeysymToKeycode(display_, *keysym) : 0;
    if (keycode == 0) {
      whyNot = "the keyboard map has no " + virtualKeyLogName(binding.keyCode) + " key";
      return std::nullopt;
    }
    const auto base = xMask(binding.modifierMask);
    if (!base) {
      whyNot = "the keyboard map has no key for the chord's modifier";
      return std::nullopt;
    }
    return Hold{keycode, {*base}, {binding.modifierMask}};
  }

  // Escape with no modifier, and with each combination of the binding's modifiers that
  // the keyboard map has: a cancel needs no more, and every other Escape combination
  // stays the window manager's or the application's.
  std::optional<Hold> cancelHold(const HotkeyCancelBinding& binding) const {
    if (escapeKeycode_ == 0) return std::nullopt;
    Hold hold{escapeKeycode_, {0}, {0}};
    std::vector<std::uint64_t> single;
    for (std::uint64_t flag : {Flags::shift, Flags::control, Flags::option, Flags::fn}) {
      if ((binding.heldModifierMask & flag) != 0) single.push_back(flag);
    }
    for (std::uint32_t subset = 1; subset < (1u << single.size()); ++subset) {
      std::uint64_t flags = 0;
      for (std::size_t i = 0; i < single.size(); ++i) {
        if ((subset & (1u << i)) != 0) flags |= single[i];
      }
      const auto mask = xMask(flags);
      if (!mask || std::find(hold.bases.begin(), hold.bases.end(), *mask) != hold.bases.end()) continue;
      hold.bases.push_back(*mask);
      hold.flags.push_back(flags);
    }
    return hold;
  }

  // A base state with its Caps Lock and Num Lock variants, the base first.
  std::vector<XIGrabModifiers> variants(unsigned base) const {
    std::vector<XIGrabModifiers> modifiers{{static_cast<int>(base), 0}, {static_cast<int>(base | LockMask), 0}};
    if (numLockMask_ != 0) {
      modifiers.push_back({static_cast<int>(base | numLockMask_), 0});
      modifiers.push_back({static_cast<int>(base | numLockMask_ | LockMask), 0});
    }
    return modifiers;
  }

  // Whether another client holds the key in this base state through a core grab. The
  // server lets such a grab and ours coexist (and then whichever came last wins), so it
  // is asked directly: our own core grab of the same keys is refused.
  bool heldByCoreGrab(int keycode, unsigned base) {
    connection_->takeError();
    XGrabKey(display_, keycode, base, root_, False, GrabModeAsync, GrabModeAsync);
    const bool alive = connection_->sync();
    const bool refused = connection_->takeError() == BadAccess;
    if (alive && !refused) XUngrabKey(display_, keycode, base, root_);
    return refused;
  }

  // Grabs one base state on every master keyboard; false (and nothing held) when another
  // client holds it: it is then left to that client alone. The base state decides; a
  // lock variant someone else holds only costs that variant.
  bool grabBase(int keycode, unsigned base) {
    if (heldByCoreGrab(keycode, base)) return false;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_KeyPress);
    XISetMask(bits.data(), XI_KeyRelease);
    bool granted = true;
    for (int device : masterKeyboards_) {
      XIEventMask mask{device, static_cast<int>(bits.size()), bits.data()};
      std::vector<XIGrabModifiers> modifiers = variants(base);
      const int failed = XIGrabKeycode(display_, device, keycode, root_, XIGrabModeSync, XIGrabModeAsync, False,
                                       &mask, static_cast<int>(modifiers.size()), modifiers.data());
      if (failed < 0 || (failed > 0 && modifiers[0].status != 0)) granted = false;
    }
    if (connection_->takeError() != 0) granted = false;
    if (!granted) ungrabBase(keycode, base);
    return granted;
  }

  // Grabs every base state it can; returns the flags of those another client holds.
  std::vector<std::uint64_t> grab(const Hold& hold) {
    std::vector<std::uint64_t> refused;
    for (std::size_t i = 0; i < hold.bases.size(); ++i) {
      if (!grabBase(hold.keycode, hold.bases[i])) refused.push_back(hold.flags[i]);
    }
    return refused;
  }

  void ungrabBase(int keycode, unsigned base) {
    for (int device : masterKeyboards_) {
      std::vector<XIGrabModifiers> modifiers = variants(base);
      XIUngrabKeycode(display_, device, keycode, root_, static_cast<int>(modifiers.size()), modifiers.data());
    }
  }

  void ungrab(const Hold& hold) {
    for (unsigned base : hold.bases) ungrabBase(hold.keycode, base);
  }

  void releaseHolds() {
    if (chord_) ungrab(*chord_);
    if (cancel_) ungrab(*cancel_);
    chord_.reset();
    cancel_.reset();
  }

  // Takes the holds the handler wants now. Grab requests go out only when that changed
  // (or `force`: the devices or the keyboard map did), so an unchanged answer costs
  // nothing per key.
  void syncHolds(HotkeyEventHandler& handler, bool force) {
    const HotkeyChordBinding binding = handler.chordBinding();
    std::string whyNot;
    const std::optional<Hold> chord = chordHold(binding, whyNot);
    if (force || chord != chord_) {
      if (chord_) ungrab(*chord_);
      chord_ = chord;
      const bool refused = !chord || !grab(*chord).empty();
      if (refused && !chord) {
        owner_.logger_.log(Logger::Level::warn, Logger::Component::hotkey, "Hands-free chord key is unavailable",
                           nlohmann::json{{"key", virtualKeyLogName(binding.keyCode)}, {"reason", whyNot}});
      } else if (refused) {
        whyNot = "another application holds the hands-free chord";
        owner_.logger_.log(Logger::Level::warn, Logger::Component::hotkey,
                           "Hands-free chord key is held by another application",
                           nlohmann::json{{"key", virtualKeyLogName(binding.keyCode)},
                                          {"modifier", modifierMaskLogText(binding.modifierMask)}});
      }
      owner_.setRefusals(refused, std::nullopt, refused ? whyNot : std::string());
    }

    const std::optional<HotkeyCancelBinding> cancelBinding = handler.cancelBinding();
    const std::optional<Hold> cancel = cancelBinding ? cancelHold(*cancelBinding) : std::nullopt;
    if (force || cancel != cancel_) {
      if (cancel_) ungrab(*cancel_);
      cancel_ = cancel;
      const std::vector<std::uint64_t> refused = cancel ? grab(*cancel) : std::vector<std::uint64_t>{};
      if (!refused.empty()) {
        nlohmann::json modifiers = nlohmann::json::array();
        for (std::uint64_t flags : refused) modifiers.push_back(modifierMaskLogText(flags));
        owner_.logger_.log(Logger::Level::warn, Logger::Component::hotkey, "Cancel key is held by another application",
                           nlohmann::json{{"key", virtualKeyLogName(kVirtualKeyEscape)}, {"modifiers", modifiers}});
      }
      owner_.setRefusals(std::nullopt, !refused.empty(),
                         refused.empty() ? std::string() : "another application holds Escape");
    }
  }

  X11HotkeyEventTap& owner_;
  std::unique_ptr<X11Connection> connection_;
  Display* display_;
  Window root_;
  int xiOpcode_;
  bool xtest_;
  Atom bracketAtom_;
  Atom xtestDeviceAtom_;

  std::array<std::uint64_t, 256> keyFlags_{};  // keycode -> the flag it holds
  std::array<std::uint64_t, 8> rowFlags_{};    // modifier row -> its flags
  unsigned numLockMask_ = 0;
  int escapeKeycode_ = 0;

  std::vector<int> masterKeyboards_;
  std::set<int> xtestDevices_;
  std::set<int> allDevices_;

  std::set<std::pair<int, int>> pressedKeys_;  // (source device, keycode) of held modifiers
  std::uint64_t lastFlags_ = 0;
  bool inSyntheticBurst_ = false;

  std::optional<Hold> chord_;
  std::optional<Hold> cancel_;
  bool holdsStale_ = false;
  bool forceRegrab_ = false;
  std::uint64_t handled_ = 0;
};

X11HotkeyEventTap::X11HotkeyEventTap(Logger& logger, Options options) : options_(std::move(options)), logger_(logger) {}

X11HotkeyEventTap::~X11HotkeyEventTap() { stop(); }

HotkeyTapState X11HotkeyEventTap::start(HotkeyEventHandler& handler) {
  stop();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    setState({HotkeyTapStatus::displayUnavailable, false, false, false, "no event descriptor for the tap's thread"});
    return state();
  }
  {
    std::lock_guard lock(mutex_);
    state_ = {};
    syncRequested_ = syncServed_ = 0;
    swallowed_ = 0;
    holdsChanged_ = false;
    wakeFd_ = wake;
  }
  std::promise<HotkeyTapState> started;
  std::future<HotkeyTapState> result = started.get_future();
  thread_ = std::jthread([this, &handler, &started](std::stop_token token) {
    pthread_setname_np(pthread_self(), "hotkey-tap");
    tapThread_ = std::this_thread::get_id();
    handler_ = &handler;
    HotkeyTapState failure;
    listener_ = Listener::open(*this, failure);
    if (listener_ && !listener_->begin(handler, std::nullopt)) {
      listener_.reset();
      failure = {HotkeyTapStatus::displayUnavailable, false, false, false, "the X display went away while starting"};
    }
    if (!listener_) {
      setState(failure);
      started.set_value(failure);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      state_.status = HotkeyTapStatus::listening;
      state_.syntheticKeysAvailable = listener_->syntheticKeysAvailable();
    }
    started.set_value(state());
    run(token, &handler);
  });
  HotkeyTapState reached = result.get();
  if (reached.status != HotkeyTapStatus::listening) {
    thread_.join();
    std::lock_guard lock(mutex_);
    ::close(wakeFd_);
    wakeFd_ = -1;
  } else if (!reached.syntheticKeysAvailable) {
    logger_.log(Logger::Level::warn, Logger::Component::hotkey, "X display offers no XTest extension");
  }
  return reached;
}

void X11HotkeyEventTap::run(std::stop_token token, HotkeyEventHandler* handler) {
  int wakeFd = -1;
  {
    std::lock_guard lock(mutex_);
    wakeFd = wakeFd_;
  }
  while (!token.stop_requested()) {
    if (listener_ && !listener_->drain(*handler)) {
      lostFlags_ = listener_->flags();
      listener_.reset();
      setState({HotkeyTapStatus::connectionLost, false, false, false, "the X connection was lost"});
      handler->tapDisabled("X connection lost");
      continue;
    }
    std::uint64_t target = 0;
    {
      std::lock_guard lock(mutex_);
      target = syncRequested_;
    }
    if (listener_ && target != syncServed_) {
      // After a round trip every event sent before it is in our queue. Answering a held
      // key lets the server go on with keys it kept back meanwhile, so round trips go
      // on until one brings nothing new.
      listener_->markHoldsStale();
      for (int round = 0; round < 64; ++round) {
        const std::uint64_t before = listener_->handledCount();
        if (!listener_->roundTrip() || !listener_->drain(*handler)) break;
        if (listener_->handledCount() == before) break;
      }
      if (!listener_->roundTrip()) continue;
    }
    if (target != syncServed_) {
      std::vector<std::function<void()>> served;
      {
        std::lock_guard lock(mutex_);
        syncServed_ = target;
        changed_.notify_all();
        served = takeServedCallbacks(false);
      }
      for (auto& then : served) then();
    }
    pollfd ready[2] = {{wakeFd, POLLIN, 0}, {listener_ ? listener_->fd() : -1, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) break;
    if ((ready[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
      std::lock_guard lock(mutex_);
      if (holdsChanged_ && listener_) listener_->markHoldsStale();
      holdsChanged_ = false;
    }
  }
  listener_.reset();
}

bool X11HotkeyEventTap::reenable() {
  if (std::this_thread::get_id() != tapThread_ || handler_ == nullptr) return false;
  HotkeyTapState failure;
  auto listener = Listener::open(*this, failure);
  if (!listener || !listener->begin(*handler_, lostFlags_)) {
    std::lock_guard lock(mutex_);
    state_ = {HotkeyTapStatus::connectionLost, false, false, false,
              failure.detail.empty() ? "the X display went away" : failure.detail};
    return false;
  }
  listener_ = std::move(listener);
  std::lock_guard lock(mutex_);
  state_.status = HotkeyTapStatus::listening;
  state_.syntheticKeysAvailable = listener_->syntheticKeysAvailable();
  state_.detail.clear();
  return true;
}

void X11HotkeyEventTap::stop() {
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.request_stop();
    return;
  }
  thread_.request_stop();
  wake();
  thread_.join();
  std::vector<std::function<void()>> served;
  {
    std::lock_guard lock(mutex_);
    ::close(wakeFd_);
    wakeFd_ = -1;
    state_ = {};
    syncServed_ = syncRequested_;
    changed_.notify_all();
    served = takeServedCallbacks(true);
  }
  // No event will come any more.
  for (auto& then : served) then();
}

void X11HotkeyEventTap::updateHolds() {
  {
    std::lock_guard lock(mutex_);
    holdsChanged_ = true;
  }
  wake();
}

void X11HotkeyEventTap::afterEventsSoFar(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (wakeFd_ >= 0 && state_.status == HotkeyTapStatus::listening) {
      afterSync_.emplace_back(++syncRequested_, std::move(then));
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
      return;
    }
  }
  then();
}

std::vector<std::function<void()>> X11HotkeyEventTap::takeServedCallbacks(bool all) {
  std::vector<std::function<void()>> served;
  auto it = afterSync_.begin();
  for (; it != afterSync_.end() && (all || it->first <= syncServed_); ++it) served.push_back(std::move(it->second));
  afterSync_.erase(afterSync_.begin(), it);
  return served;
}

HotkeyTapState X11HotkeyEventTap::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void X11HotkeyEventTap::waitUntilCurrent() {
  std::unique_lock lock(mutex_);
  if (wakeFd_ < 0 || state_.status != HotkeyTapStatus::listening) return;
  const std::uint64_t ticket = ++syncRequested_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  changed_.wait(lock, [&] { return syncServed_ >= ticket || wakeFd_ < 0; });
}

std::uint64_t X11HotkeyEventTap::swallowedEventCount() const {
  std::lock_guard lock(mutex_);
  return swallowed_;
}

bool X11HotkeyEventTap::waitForSwallowedEvents(std::uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return swallowed_ >= count; });
}

void X11HotkeyEventTap::setState(const HotkeyTapState& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void X11HotkeyEventTap::setRefusals(std::optional<bool> chord, std::optional<bool> cancel, const std::string& detail) {
  std::lock_guard lock(mutex_);
  if (chord) state_.chordKeyRefused = *chord;
  if (cancel) state_.cancelKeyRefused = *cancel;
  if (!detail.empty()) {
    state_.detail = detail;
  } else if (!state_.chordKeyRefused && !state_.cancelKeyRefused) {
    state_.detail.clear();
  }
}

void X11HotkeyEventTap::countSwallowed() {
  std::lock_guard lock(mutex_);
  ++swallowed_;
  changed_.notify_all();
}

void X11HotkeyEventTap::wake() {
  std::lock_guard lock(mutex_);
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace murmurel
