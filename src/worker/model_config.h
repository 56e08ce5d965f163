#pragma once

#include <array>
#include <string_view>

namespace murmurel {

// The built-in description of the MLX runtime's polish model, fixed for the life of the
// process. Only the display name is read on Linux, where no MLX runtime exists; the rest
// describes the model for a runtime that would load it.
struct ModelConfig {
  struct MarkerPair {
    std::string_view start;
    std::string_view end;
  };

  std::string_view repositoryID;  // on the public model hub
  std::string_view displayName;
  int maxTokens;
  float temperature;
  float topP;
  // Spans a model may wrap around its reasoning, which are not part of the answer.
  std::array<MarkerPair, 2> markerPairs;

  static const ModelConfig& current() {
    static constexpr ModelConfig kCurrent{"mlx-community/gemma-4-e4b-it-4bit",
                                          "Gemma 4",
                                          512,
                                          0.1f,
                                          0.9f,
                                          {{{"<|channel>", "<channel|>"}, {"<think>", "</think>"}}}};
    return kCurrent;
  }
};

}  // namespace murmurel
