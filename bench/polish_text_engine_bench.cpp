// Polish of a dictation-sized transcript with a full vocabulary; the engine must stay
// well inside a few milliseconds so that polish never holds up pasting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "base/clock.h"
#include "worker/engines/polish_text_engine.h"

namespace murmurel::polish_text_engine_bench {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  bool sleepUntil(std::stop_token, Instant) const override { return true; }
};

const char* const kWords[] = {"we",     "should", "probably", "talk", "about",   "the",     "quarterly",
                              "report", "and",    "i",        "think", "that",   "numbers", "look",
                              "pretty", "good",   "for",      "this", "project", "so",      "far"};

// 600 words in sentences, with fillers, stutters, custom words and shortcut triggers in
// them, the way a long dictation comes out of recognition.
PolishTextInput dictation() {
  PolishTextInput input;
  input.modeRawValue = "email";
  input.chineseVariantRawValue = "simplified";
  for (int i = 0; i < 50; ++i) input.customWords.push_back("Term" + std::to_string(i) + "X");
  input.customWords[0] = "Kubernetes";
  input.customWords[1] = "Visual Studio Code";
  for (int i = 0; i < 20; ++i) {
    input.shortcuts.push_back({"shortcut number " + std::to_string(i), "Expansion text " + std::to_string(i)});
  }
  input.styleCorrections = {{"gonna", "going to"}, {"alot", "a lot"}};
  std::string text = "Hi Anna, ";
  int words = 2;
  for (int i = 0; words < 598; ++i) {
    if (i % 41 == 7) {
      text += "um, ";
      ++words;
    } else if (i % 53 == 11) {
      text += "the the ";
      words += 2;
    } else if (i % 37 == 5) {
      text += "kubernetes ";
      ++words;
    } else if (i % 59 == 13) {
      text += "shortcut number 3 ";
      words += 3;
    } else if (i % 43 == 17) {
      text += "visual studio code ";
      words += 3;
    } else {
      text += kWords[i % (sizeof(kWords) / sizeof(kWords[0]))];
      text += i % 13 == 12 ? ". " : " ";
      ++words;
    }
  }
  text += "Best regards, Tom";
  input.text = text;
  return input;
}

void BM_PolishDictation(benchmark::State& state) {
  SteadyClock clock;
  PolishTextEngine engine(clock);
  engine.load({});
  const PolishTextInput input = dictation();
  for (auto _ : state) {
    auto result = engine.polish({}, "bench", input);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PolishDictation)->Unit(benchmark::kMicrosecond);

// How long a cancel from another thread takes to end a polish of 200,000 words, twenty
// times the longest dictation.
void BM_CancelLatency(benchmark::State& state) {
  SteadyClock clock;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += i % 13 == 12 ? "word. " : "word ";
  PolishTextInput input;
  input.text = text;
  std::latch* started = nullptr;
  PolishTextEngine::Hooks hooks;
  hooks.requestStarted = [&](std::string_view) { started->count_down(); };
  PolishTextEngine engine(clock, hooks);
  engine.load({});
  for (auto _ : state) {
    std::latch latch(1);
    started = &latch;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      latch.wait();
      cancelledAt = std::chrono::steady_clock::now();
      engine.cancel("long");
    });
    try {
      engine.polish({}, "long", input);
    } catch (...) {
    }
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    state.SetIterationTime(std::chrono::duration<double>(ended - cancelledAt).count());
  }
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murmurel::polish_text_engine_bench
