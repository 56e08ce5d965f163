#pragma once

#include <string>

namespace murmurel {

// Shows an address to the user in the desktop's own way (its browser for a web page).
// The updater (application/updates) opens a release page through it; the Linux
// implementation (platform/linux/xdg_url_opener.h) runs the desktop's URL opener,
// without a shell.
class UrlOpening {
 public:
  virtual ~UrlOpening() = default;
  // False when the opener could not be started.
  virtual bool openUrl(const std::string& url) = 0;
};

}  // namespace murmurel
