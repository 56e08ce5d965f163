#pragma once

#include <string_view>

namespace murmurel {

// The default description of the polish model, fixed for the life of the process. The
// worker needs only its display name (the name of the MLX runtime choice).
struct ModelConfig {
  std::string_view displayName;

  static const ModelConfig& current() {
    static constexpr ModelConfig kCurrent{"Gemma 4"};
    return kCurrent;
  }
};

}  // namespace murmurel
