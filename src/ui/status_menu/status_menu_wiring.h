#pragma once

// The status menu over the application's graph: the session's fields and the last
// dictation's texts, the history read off the main thread, and the shell's actions.

#include <functional>
#include <memory>

#include "ui/status_menu/status_menu.h"

namespace murmurel {

class AppState;
class ApplicationAssembly;
class BackgroundExecutor;
class MainExecutor;
class SetupWindowController;
struct ShellActions;

class AssemblyStatusMenuSource final : public StatusMenuSource {
 public:
  // Both must outlive it.
  AssemblyStatusMenuSource(ApplicationAssembly& assembly, MainExecutor& main);
  ~AssemblyStatusMenuSource() override;  // waits for a read under way

  StatusMenuState state() const override;
  void loadRecentEntries(std::size_t count, std::function<void(std::vector<HistoryEntry>)> done) override;
  std::function<void()> observe(std::function<void()> changed) override;

 private:
  ApplicationAssembly& assembly_;
  MainExecutor& main_;
  std::unique_ptr<BackgroundExecutor> reads_;
};

// The menu's actions from the shell's. `openIssueReport` may be empty.
StatusMenuActions makeStatusMenuActions(const ShellActions& shell, AppState& session,
                                        std::function<void()> openIssueReport);

}  // namespace murmurel
