#include "platform/linux/canberra_cue_sound_player.h"

#include <canberra.h>

#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"

namespace murmurel {

CanberraCueSoundPlayer::CanberraCueSoundPlayer(Logger& logger, TaskPool& pool)
    : logger_(logger), queue_(pool, "com.murmurel.cuesounds") {}

CanberraCueSoundPlayer::~CanberraCueSoundPlayer() {
  // Here, should the pool take no more work: the context goes all the same.
  queue_.syncOrRunHere([this] {
    if (context_ != nullptr) ca_context_destroy(context_);
    context_ = nullptr;
  });
}

std::optional<std::string_view> CanberraCueSoundPlayer::eventId(HandsFreeSound sound) { return soundThemeEvent(sound); }

void CanberraCueSoundPlayer::play(HandsFreeSound sound) {
  if (const auto id = eventId(sound)) playEvent(*id);
}

void CanberraCueSoundPlayer::playAlert() { playEvent(kAlertEventId); }

void CanberraCueSoundPlayer::playEvent(std::string_view eventId) {
  queue_.post([this, id = std::string(eventId)] {
    if (context_ == nullptr) {
      ca_context* context = nullptr;
      int result = ca_context_create(&context);
      if (result == CA_SUCCESS) {
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Murmurel", CA_PROP_APPLICATION_ID,
                                "com.murmurel", nullptr);
        result = ca_context_open(context);
      }
      if (result != CA_SUCCESS) {
        if (context != nullptr) ca_context_destroy(context);
        // Once per player: the next cue tries again, in case the sound server came up.
        if (!reportedUnavailable_) {
          reportedUnavailable_ = true;
          logger_.log(Logger::Level::warn, Logger::Component::app, "Cue sounds unavailable",
                      nlohmann::json{{"reason", ca_strerror(result)}});
        }
        return;
      }
      context_ = context;
    }
    // A theme without the event plays nothing, which is all a missing sound should do.
    ca_context_play(context_, 0, CA_PROP_EVENT_ID, id.c_str(), nullptr);
  });
}

}  // namespace murmurel
