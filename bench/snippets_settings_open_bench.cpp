// Opening the Snippets tab with a large vocabulary: building the view, reading the store
// and laying out one chip per custom word, until the tab is ready to paint. Offscreen
// Qt, so the figure is the application's own work and no display's.

#include <QApplication>

#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "diagnostics/logger.h"
#include "scratch_folder.h"
#include "session/config_manager.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/snippets_settings_view.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel::snippets_open_bench {

// A vocabulary of `words` custom words (mixed lengths, as people name tools and
// people), 20 shortcuts and 50 learned corrections.
void writeVocabulary(const std::filesystem::path& folder, int words) {
  nlohmann::json document = {{"customWords", nlohmann::json::array()},
                             {"shortcuts", nlohmann::json::array()},
                             {"learnedCorrections", nlohmann::json::array()},
                             {"correctionLearningEnabled", true}};
  for (int i = 0; i < words; ++i) {
    document["customWords"].push_back("Term" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 9), 'x'));
  }
  for (int i = 0; i < 20; ++i) {
    document["shortcuts"].push_back({{"trigger", "trigger " + std::to_string(i)}, {"expansion", "expansion text " + std::to_string(i)}});
  }
  for (int i = 0; i < 50; ++i) {
    document["learnedCorrections"].push_back({{"incorrectForm", "wrong" + std::to_string(i)},
                                              {"correctForm", "Right" + std::to_string(i)},
                                              {"type", "vocabulary"},
                                              {"occurrences", 1 + i % 4},
                                              {"firstSeenAt", 0.0},
                                              {"lastSeenAt", 0.0},
                                              {"confidence", (i % 10) / 10.0}});
  }
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "config.json") << document.dump();
}

void BM_OpenSnippetsTab(benchmark::State& state) {
  if (!testing::ensureWidgetsApplication("offscreen")) {
    state.SkipWithError("another Qt application runs in this process: pick this benchmark alone");
    return;
  }
  bench::ScratchFolder folder;
  writeVocabulary(folder.path() / "support", static_cast<int>(state.range(0)));
  Logger logger(Logger::Options{folder.path() / "logs", "", nullptr}, FileSystem::standard(), WallClock::instance());
  ConfigManager store(FileSystem::standard(), WallClock::instance(), logger, {folder.path() / "support"});
  SettingsServices services;
  services.logger = &logger;
  services.vocabulary = &store;
  for (auto _ : state) {
    auto view = std::make_unique<SnippetsSettingsView>(services);
    view->resize(500, 420);
    view->show();                   // reads the store and builds the lists
    QApplication::processEvents();  // the layout pass
    benchmark::DoNotOptimize(view->sizeHint());
    state.PauseTiming();
    view.reset();  // closing is not opening
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["words"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenSnippetsTab)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace murmurel::snippets_open_bench
