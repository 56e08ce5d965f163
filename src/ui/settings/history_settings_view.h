#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "session/history_manager.h"
#include "ui/settings/history_day_groups.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace murmurel {

class Clipboard;
class Clock;
class SymbolImageView;
class UserDefaults;

struct HistorySettingsServices {
  // The stored dictations, newest first, and clearing them all. Required.
  std::function<std::vector<HistoryEntry>()> entries;
  std::function<void()> clearAll;
  Clipboard* clipboard = nullptr;    // required: the copy buttons
  const Clock* wallClock = nullptr;  // required: which day is today
  std::string localeId;              // the dates' ICU locale; empty: the process's
  // The hold-to-talk key the empty state names, read each time it is drawn; nullptr:
  // the hotkey's default.
  const UserDefaults* userDefaults = nullptr;
};

// The tab's services over the history store; everything handed in must outlive the tab.
HistorySettingsServices historyServicesFor(HistoryManager& history, Clipboard& clipboard, const Clock& wallClock,
                                           std::string localeId);

// One dictation of the list: the header (time, two lines of the text, a chevron) that
// expands and collapses the row when pressed, and the detail below it while expanded:
// what was heard and what was inserted, each with a copy button.
class HistoryEntryRow final : public QWidget {
 public:
  HistoryEntryRow(const HistoryEntry& entry, const QString& time, QWidget* parent);

  const Uuid& entryId() const { return entry_.id; }
  QAbstractButton& header() { return *header_; }
  bool isExpanded() const { return detail_ != nullptr; }
  void setExpanded(bool expanded, Clipboard& clipboard);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* makeDetail(Clipboard& clipboard);

  HistoryEntry entry_;
  QAbstractButton* header_ = nullptr;
  SymbolImageView* chevron_ = nullptr;
  QWidget* detail_ = nullptr;
};

// The History tab: the stored dictations by day, newest first, read from the store each
// time the tab comes on screen, and "Clear All History" behind a confirmation. Rows are
// made a batch at a time as the list is scrolled towards its end, so a long history
// opens as fast as a short one.
class HistorySettingsView final : public QWidget {
 public:
  static constexpr std::size_t kRowsPerBatch = 100;

  // `services` must outlive the view.
  explicit HistorySettingsView(HistorySettingsServices services, QWidget* parent = nullptr);
  ~HistorySettingsView() override;

  // Reads the store's list and shows it (what appearing does).
  void loadEntries();

  std::size_t entryCount() const { return entries_.size(); }
  std::size_t shownRowCount() const { return rows_.size(); }
  const std::optional<Uuid>& expandedEntryId() const { return expandedEntryId_; }
  // Adds the next batch of rows; false when every row is shown.
  bool showMoreRows();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Position {
    std::size_t group;
    std::size_t indexInGroup;
  };

  void rebuild();
  void toggle(HistoryEntryRow& row);
  void clearHistory();
  QWidget* makeEmptyState();
  QWidget* makeHeading(const HistoryDayGroup& group);
  void maybeShowMoreRows();

  HistorySettingsServices services_;
  std::unique_ptr<HistoryDateFormatting> formatting_;
  std::vector<HistoryEntry> entries_;
  std::vector<HistoryDayGroup> groups_;
  std::optional<Uuid> expandedEntryId_;
  // Where the next row to show sits.
  Position next_{0, 0};
  std::vector<HistoryEntryRow*> rows_;

  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* stack_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace murmurel
