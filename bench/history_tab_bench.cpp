// Opening the History tab: from making the tab to its first picture, with the list read,
// grouped by day and its first rows laid out, for histories of n entries (the store
// keeps 100; longer lists come from older or edited files). Qt's offscreen platform:
//   build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_(HistoryTabOpen|HistoryStoreOpen)/'

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QStyleFactory>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/iso8601.h"
#include "diagnostics/logger.h"
#include "session/clipboard.h"
#include "session/history_manager.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "ui/settings/history_settings_view.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel::history_tab_bench {
namespace {

class NoClipboard final : public Clipboard {
 public:
  ClipboardContents contents() override { return {}; }
  bool setContents(const ClipboardContents&) override { return true; }
  bool setText(const std::string&, const ClipboardContents&) override { return true; }
  std::optional<std::string> plainText() override { return std::nullopt; }
};

// `count` dictations a minute apart, newest first, with texts of a typical length.
std::vector<HistoryEntry> entries(std::size_t count, SystemTime newest) {
  std::vector<HistoryEntry> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    HistoryEntry entry;
    entry.id = Uuid::random();
    entry.timestamp = newest - std::chrono::minutes(static_cast<long>(i));
    entry.text = "Dictation number " + std::to_string(i) + ", a sentence or two of what was said in a meeting.";
    entry.rawText = entry.text;
    entry.llmPolished = i % 2 == 0;
    list.push_back(std::move(entry));
  }
  return list;
}

void BM_HistoryTabOpen(benchmark::State& state) {
  if (!testing::ensureWidgetsApplication()) {
    state.SkipWithError("another Qt application runs in this process");
    return;
  }
  const SystemTime now = std::chrono::system_clock::now();
  const std::vector<HistoryEntry> stored = entries(static_cast<std::size_t>(state.range(0)), now);
  NoClipboard clipboard;
  for (auto _ : state) {
    HistorySettingsView view(
        HistorySettingsServices{[&] { return stored; }, [] {}, &clipboard, &WallClock::instance(), "en_US"});
    view.resize(500, 450);
    view.show();
    QCoreApplication::processEvents();  // the load posted by appearing
    benchmark::DoNotOptimize(view.grab());
    if (view.entryCount() != stored.size()) state.SkipWithError("the tab did not load the list");
  }
}
BENCHMARK(BM_HistoryTabOpen)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store opening a history file of n entries, as the application does at start.
void BM_HistoryStoreOpen(benchmark::State& state) {
  testing::TempDir folder;
  nlohmann::json list = nlohmann::json::array();
  for (const HistoryEntry& entry : entries(static_cast<std::size_t>(state.range(0)), std::chrono::system_clock::now())) {
    list.push_back(entry.toJson());
  }
  const std::string document = nlohmann::json{{"entries", list}}.dump();
  Logger logger(Logger::Options{}, FileSystem::standard(), WallClock::instance());
  std::size_t loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder.path() / "store");
    std::filesystem::create_directories(folder.path() / "store");
    testing::writeFile(folder.path() / "store" / "history.json", document);
    state.ResumeTiming();
    HistoryManager history(FileSystem::standard(), WallClock::instance(), logger,
                           HistoryManager::Options{folder.path() / "store"});
    loaded = history.getEntries().size();
  }
  state.counters["entries_loaded"] = static_cast<double>(loaded);
}
BENCHMARK(BM_HistoryStoreOpen)->Arg(100)->Arg(1800)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmurel::history_tab_bench
