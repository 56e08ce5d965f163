#pragma once

#include <string_view>

namespace murmurel {

// The system log (journald on Linux). Logger mirrors every entry here; the Linux
// implementation lives in src/platform/linux, tests capture it.
class SystemLogSink {
 public:
  enum class Type { debug, info, defaultType, error };

  virtual ~SystemLogSink() = default;
  // subsystem "com.murmurel", category "app" for the application's logger.
  virtual void write(Type type, std::string_view subsystem, std::string_view category, std::string_view text) = 0;
};

// Discards everything (for processes or tests that do not care).
class NullSystemLogSink final : public SystemLogSink {
 public:
  void write(Type, std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace murmurel
