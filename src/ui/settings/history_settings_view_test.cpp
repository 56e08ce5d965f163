/*
 * Tests the History tab by writing a history.json into a temporary home, opening a HistoryManager
 * over it and showing the view in the Berlin time zone against a fixed manual clock. Each test
 * calls store() before show(), because show() builds its services from the manager that store()
 * made. listed() and row() read the widgets back through their accessible names and descriptions.
 * That lets the tests check day headings, row order, expansion, copying, clearing, rereading on
 * appearance and batched loading without depending on layout.
 */
#include "ui/settings/history_settings_view.h"

#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_log.h"
#include "session/clipboard.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// Remembers what was put on it.
class RecordingClipboard final : public Clipboard {
 public:
  // Reports a single plain-text item only after something was set, and nothing before.
  ClipboardContents contents() override { return text ? ClipboardContents{{"text/plain", *text}} : ClipboardContents{}; }
  bool setContents(const ClipboardContents&) override { return true; }
  // Keeps only the plain text and ignores the other contents, which is all the copy buttons are
  // checked for.
  bool setText(const std::string& value, const ClipboardContents&) override {
    text = value;
    return true;
  }
  std::optional<std::string> plainText() override { return text; }
  std::optional<std::string> text;
};

// A raw stored record; `polished` is written as "llmPolished". `timestamp` is only read during
// store(), so it must stay valid until then.
struct StoredEntry {
  const char* timestamp;
  std::string text;
  std::string rawText;
  bool polished = false;
};

class HistorySettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when the process already runs a different Qt application type.
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    // What first-launch detection stores for a keyboard of another maker.
    defaults_.set("hotkeyModifier", "control");
    // The previous zone is kept so TearDown can restore it. setenv plus tzset makes local time
    // Berlin, so the midnight split is the same on every machine.
    if (const char* old = std::getenv("TZ")) savedZone_ = old;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    // Destroys the view first, while the zone it formatted with and all the fixture's members are
    // still in place.
    view_.reset();
    if (savedZone_) {
      ::setenv("TZ", savedZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Writes "history.json" as the store keeps it and opens the store over it.
  void store(const std::vector<StoredEntry>& entries) {
    // Ids count up from 1 in list order, zero-padded to twelve digits, so each stored entry has a
    // distinct, valid UUID.
    nlohmann::json list = nlohmann::json::array();
    int n = 0;
    for (const StoredEntry& e : entries) {
      char id[64];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
      list.push_back({{"id", id}, {"timestamp", e.timestamp}, {"text", e.text}, {"rawText", e.rawText},
                      {"llmPolished", e.polished}});
    }
    // The temporary home may not exist yet, so the directory is made before the file is written
    // into it.
    fs::create_directories(home_.path());
    testing::writeFile(home_.path() / "history.json", nlohmann::json{{"entries", list}}.dump());
    // Made after the file is written so the store reads these entries when it opens; a second
    // store() replaces the manager.
    history_ = std::make_unique<HistoryManager>(FileSystem::standard(), clock_, log_.logger(),
                                                HistoryManager::Options{home_.path()});
  }

  // The tab on screen after its load.
  HistorySettingsView& show(const std::string& locale = "en_US") {
    // Uses the current history_, so store() must have run first. userDefaults is set so the empty
    // state reads this fixture's hotkeyModifier.
    HistorySettingsServices services = historyServicesFor(*history_, clipboard_, clock_, locale);
    services.userDefaults = &defaults_;
    // A second show() destroys the previous view and builds a fresh one, which loads again on
    // showing.
    view_ = std::make_unique<HistorySettingsView>(std::move(services));
    view_->resize(500, 400);
    view_->show();
    // Lets the show event's load and any queued work finish before the test inspects the widgets.
    testing::processPostedEvents();
    return *view_;
  }

  // The day headings and row texts in the order they stand in the list.
  std::vector<std::string> listed() {
    // findChildren walks depth first in creation order, which is the list's order.
    std::vector<std::string> ordered;
    for (QObject* child : view_->findChildren<QObject*>()) {
      auto* widget = qobject_cast<QWidget*>(child);
      if (widget == nullptr) continue;
      const QString name = widget->accessibleName();
      // Day headings are recognised by the "Day " prefix of their accessible name; mid(4) drops it
      // and "# " marks them in the result.
      if (name.startsWith(QStringLiteral("Day "))) {
        ordered.push_back("# " + name.mid(4).toStdString());
      } else if (auto* row = dynamic_cast<HistoryEntryRow*>(widget)) {
        ordered.push_back(row->header().accessibleName().toStdString() + " @ " +
                          row->header().accessibleDescription().toStdString());
      }
    }
    return ordered;
  }

  // Returns the first row whose header name matches, or nullptr; the tests use distinct texts so
  // the match is unique.
  HistoryEntryRow* row(const char* text) {
    for (HistoryEntryRow* r : testing::findAll<HistoryEntryRow>(*view_)) {
      if (r->header().accessibleName() == QString::fromUtf8(text)) return r;
    }
    return nullptr;
  }

  testing::TempDir home_;
  testing::TestLog log_;
  // Monday, 2 March 2026, 13:00 in Berlin.
  ManualClock clock_{parseIso8601Seconds("2026-03-02T12:00:00Z")->time_since_epoch()};
  RecordingClipboard clipboard_;
  std::unique_ptr<HistoryManager> history_;
  // The defaults file lives under the temporary home, so settings written by one test do not reach
  // another.
  UserDefaults defaults_{FileSystem::standard(), clock_, home_.path() / "defaults.json"};
  std::unique_ptr<HistorySettingsView> view_;
  std::optional<std::string> savedZone_;
};

// The stored modifier "control" is shown as "Ctrl". No clear button is offered when there is
// nothing to clear.
TEST_F(HistorySettingsViewTest, AnEmptyHistoryShowsTheEmptyStateWithTheHoldKeyAndWithoutAClearButton) {
  store({});
  HistorySettingsView& view = show();
  EXPECT_NE(testing::findControl(view, "No transcriptions yet"), nullptr);
  EXPECT_NE(testing::findControl(view, "Hold Ctrl to record, release to transcribe"), nullptr);
  EXPECT_EQ(testing::findControl<QPushButton>(view, "Clear All History"), nullptr);
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(view), "settings-history-empty").isEmpty());

  // Another key chosen since: named when the tab shows again.
  defaults_.set("hotkeyModifier", "option");
  // Hiding and showing again sends a new show event, which redraws the empty state with the newly
  // chosen key, "option" shown as "Alt".
  view.hide();
  view.show();
  testing::processPostedEvents();
  EXPECT_NE(testing::findControl(*view_, "Hold Alt to record, release to transcribe"), nullptr);
}

// Two entries two minutes apart straddle local midnight (22:59 and 23:01 UTC are 23:59 and 00:01
// in Berlin), so they fall on different days.
TEST_F(HistorySettingsViewTest, DaysSplitAtLocalMidnightNewestFirstInTheLocalesForm) {
  store({
      {"2026-02-27T09:00:00Z", "last week", "last week"},
      {"2026-03-01T22:59:00Z", "a minute to midnight", "a minute to midnight"},  // 23:59 on the 1st in Berlin
      {"2026-03-01T23:01:00Z", "a minute past midnight", "a minute past midnight"},  // 00:01 on the 2nd
  });
  show("en_US");
  // en_US puts a narrow no-break space (U+202F) before AM/PM and writes older days as month, day
  // and year.
  EXPECT_EQ(listed(), (std::vector<std::string>{"# Today", "a minute past midnight @ 12:01\u202FAM", "# Yesterday",
                                                "a minute to midnight @ 11:59\u202FPM", "# Feb 27, 2026",
                                                "last week @ 10:00\u202FAM"}));
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*view_), "settings-history").isEmpty());

  // Rebuilding in de_DE switches the times to 24-hour form and the date to day.month.year, while
  // "Today" and "Yesterday" stay as they are.
  show("de_DE");
  EXPECT_EQ(listed(), (std::vector<std::string>{"# Today", "a minute past midnight @ 00:01", "# Yesterday",
                                                "a minute to midnight @ 23:59", "# 27.02.2026", "last week @ 10:00"}));
}

// Three rules are covered: polished with a changed text, polished with identical text (Heard still
// shown), and unpolished, which shows only Final with an "unpolished" badge.
TEST_F(HistorySettingsViewTest, OneRowIsExpandedAtATimeShowingHeardAndFinalByTheirRules) {
  store({
      {"2026-03-02T11:00:00Z", "Call Bob.", "call bob", true},
      {"2026-03-02T10:00:00Z", "Same text.", "Same text.", true},
      {"2026-03-02T09:00:00Z", "plain words", "plain words", false},
  });
  HistorySettingsView& view = show();
  struct Case {
    const char* row;
    std::vector<std::string> sections;  // what the detail shows, with the badge
    const char* heard;
  };
  const Case cases[] = {
      {"Call Bob.", {"Heard", "Final"}, "call bob"},
      {"Same text.", {"Heard", "Final"}, "Same text."},
      {"plain words", {"Final", "unpolished"}, nullptr},
  };
  // The rows are clicked in turn, so each click also checks that the row expanded just before it
  // collapses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    HistoryEntryRow* r = row(c.row);
    ASSERT_NE(r, nullptr);
    r->header().click();
    EXPECT_TRUE(r->isExpanded());
    EXPECT_EQ(view.expandedEntryId(), r->entryId());
    // The others are collapsed.
    for (HistoryEntryRow* other : testing::findAll<HistoryEntryRow>(view)) {
      if (other != r) {
        EXPECT_FALSE(other->isExpanded());
      }
    }
    QWidget* detail = testing::findControl(*r, "Dictation detail");
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
    std::vector<std::string> sections;
    for (const char* name : {"Heard", "Final", "unpolished"}) {
      if (testing::findControl(*r, name) != nullptr) sections.push_back(name);
    }
    EXPECT_EQ(sections, c.sections);
    EXPECT_EQ(testing::labelText(*r, "Final text"), c.row);
    if (c.heard != nullptr) {
      EXPECT_EQ(testing::labelText(*r, "Heard text"), c.heard);
    }

    // Each copy button puts its own text on the clipboard; Heard is copied only where that section
    // exists.
    testing::findControl<QPushButton>(*r, "Copy Final")->click();
    EXPECT_EQ(clipboard_.text, c.row);
    if (c.heard != nullptr) {
      testing::findControl<QPushButton>(*r, "Copy Heard")->click();
      EXPECT_EQ(clipboard_.text, c.heard);
    }
    if (std::string(c.row) == "Call Bob.") {
      testing::processPostedEvents();
      EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(view), "settings-history-expanded").isEmpty());
    }
  }
  // Pressing the expanded row's header collapses it.
  row("plain words")->header().click();
  testing::processPostedEvents();
  EXPECT_FALSE(row("plain words")->isExpanded());
  EXPECT_EQ(view.expandedEntryId(), std::nullopt);
}

// Cancel leaves both the store and the view unchanged. Confirming empties the store, rewrites the
// file with an empty list and returns the view to the empty state.
TEST_F(HistorySettingsViewTest, ClearingAsksFirstAndCancelKeepsTheHistory) {
  store({{"2026-03-02T11:00:00Z", "keep me", "keep me"}});
  HistorySettingsView& view = show();
  const auto askToClear = [&]() -> QMessageBox* {
    testing::findControl<QPushButton>(view, "Clear All History")->click();
    auto* alert = testing::findControl<QMessageBox>(view, "Clear All History?");
    EXPECT_TRUE(alert != nullptr && alert->isVisible());
    if (alert != nullptr) {
      EXPECT_EQ(alert->text().toStdString(), "This cannot be undone.");
    }
    return alert;
  };

  QMessageBox* alert = askToClear();
  ASSERT_NE(alert, nullptr);
  // Gives the dialog its natural size before it is grabbed for the screenshot.
  alert->resize(alert->sizeHint());
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*alert), "settings-history-clear-alert").isEmpty());
  testing::findControl<QPushButton>(*alert, "Cancel")->click();
  EXPECT_EQ(history_->getEntries().size(), 1u);
  EXPECT_EQ(view.entryCount(), 1u);

  alert = askToClear();
  ASSERT_NE(alert, nullptr);
  testing::findControl<QPushButton>(*alert, "Clear All")->click();
  testing::processPostedEvents();
  EXPECT_TRUE(history_->getEntries().empty());
  EXPECT_TRUE(nlohmann::json::parse(testing::readFile(home_.path() / "history.json"))["entries"].empty());
  EXPECT_NE(testing::findControl(view, "No transcriptions yet"), nullptr);
  EXPECT_EQ(testing::findControl<QPushButton>(view, "Clear All History"), nullptr);
}

// Entries added while the tab is on screen appear only after it is hidden and shown again, because
// the list is read on each appearance.
TEST_F(HistorySettingsViewTest, TheListIsReadWhenTheTabAppears) {
  store({{"2026-03-02T11:00:00Z", "first", "first"}});
  HistorySettingsView& view = show();
  ASSERT_EQ(view.entryCount(), 1u);
  history_->addEntry("dictated while the tab is open");
  testing::processPostedEvents();
  EXPECT_EQ(view.entryCount(), 1u);
  view.hide();
  view.show();
  testing::processPostedEvents();
  EXPECT_EQ(view.entryCount(), 2u);
}

// A history file far longer than the store keeps (an older or edited file): rows come a
// batch at a time as the list is scrolled, and every one can be reached.
TEST_F(HistorySettingsViewTest, ALongHistoryShowsItsRowsABatchAtATime) {
  // Two loops are used: all stamps are built first so no later emplace_back can move the strings
  // the StoredEntry pointers refer to.
  std::vector<StoredEntry> entries;
  std::vector<std::string> stamps;
  for (int i = 0; i < 250; ++i) {
    char stamp[32];
    // The day digit is 1 + i/100, the hour (i/10)%10 and the minute i%10. For example, i=123 gives
    // day digit 2 and time 02:03, so all 250 stamps differ.
    std::snprintf(stamp, sizeof stamp, "2026-03-0%dT%02d:%02d:00Z", 1 + i / 100, (i / 10) % 10, i % 10);
    stamps.emplace_back(stamp);
  }
  for (int i = 0; i < 250; ++i) entries.push_back({stamps[static_cast<std::size_t>(i)].c_str(), "entry " + std::to_string(i), "x"});
  store(entries);
  HistorySettingsView& view = show();
  ASSERT_EQ(view.entryCount(), 250u);
  // At first only a batch is made, at least kRowsPerBatch rows but not all 250.
  EXPECT_LT(view.shownRowCount(), 250u);
  EXPECT_GE(view.shownRowCount(), HistorySettingsView::kRowsPerBatch);

  auto* scroll = view.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // Each jump to the bottom is expected to add a batch. Ten steps is a bound so the loop cannot
  // spin forever if loading stalls.
  for (int step = 0; step < 10 && view.shownRowCount() < 250; ++step) {
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    testing::processPostedEvents();
  }
  EXPECT_EQ(view.shownRowCount(), 250u);
}

}  // namespace
}  // namespace murmurel
