#pragma once

#include <optional>
#include <string_view>

#include "base/serial_queue.h"
#include "session/hands_free_sound.h"

struct ca_context;

namespace murmurel {

class Logger;

// Plays the cue sounds as freedesktop sound-theme events through libcanberra, on a
// queue of its own so that a slow or absent sound server never holds up the caller.
class CanberraCueSoundPlayer final : public CueSoundPlayer {
 public:
  // Logs to `logger`, which must outlive it.
  CanberraCueSoundPlayer(Logger& logger, TaskPool& pool);
  ~CanberraCueSoundPlayer() override;  // stops what still plays
  CanberraCueSoundPlayer(const CanberraCueSoundPlayer&) = delete;
  CanberraCueSoundPlayer& operator=(const CanberraCueSoundPlayer&) = delete;

  void play(HandsFreeSound sound) override;
  void playAlert() override;

  // The sound-theme event a cue plays; nullopt for none.
  static std::optional<std::string_view> eventId(HandsFreeSound sound);
  static constexpr std::string_view kAlertEventId = "bell";

 private:
  void playEvent(std::string_view eventId);

  Logger& logger_;
  ca_context* context_ = nullptr;  // only on queue_
  bool reportedUnavailable_ = false;
  SerialQueue queue_;
};

}  // namespace murmurel
