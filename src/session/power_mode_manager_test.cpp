/*
 * Tests the manager through FakeFrontmostSource and FakeMailRegistry. FakeFrontmostSource holds
 * the front application and title under its own mutex and calls the registered callback the way a
 * window system would; FakeMailRegistry treats only the class "thunderbird" as mail.
 * ManualMainExecutor holds posted publishes until runPending. The fixture's published() therefore
 * waits for the queue first and then runs main-thread tasks. The table test builds a fresh manager
 * for each case, so each case's log and its single published mode stand alone.
 */
#include "session/power_mode_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"

namespace murmurel {
namespace {

class FakeFrontmostSource final : public FrontmostApplicationSource {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override {
    std::lock_guard lock(mutex);
    return front;
  }
  std::optional<std::string> focusedWindowTitle(const FrontmostApplication&, std::size_t maxBytes) override {
    std::lock_guard lock(mutex);
    // A longer title comes back cut to one byte over the limit, as a truncating source would
    // return it. This reaches the manager's "too long" branch without copying the whole title.
    if (title && title->size() > maxBytes + 1) return title->substr(0, maxBytes + 1);
    return title;
  }
  bool startWatching(std::function<void()> onActivation) override {
    std::lock_guard lock(mutex);
    callback = std::move(onActivation);
    ++starts;
    return true;
  }
  void stopWatching() override {
    std::lock_guard lock(mutex);
    callback = nullptr;
  }
  // Makes `application` active and tells the watcher, as the window system would.
  void activate(std::optional<FrontmostApplication> application, std::optional<std::string> windowTitle) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex);
      front = std::move(application);
      title = std::move(windowTitle);
      // The callback is copied under the lock and called after the lock is released, so the
      // decision it queues can read `front` and `title` without waiting on this caller.
      notify = callback;
    }
    if (notify) notify();
  }

  std::mutex mutex;
  std::optional<FrontmostApplication> front;
  std::optional<std::string> title;
  std::function<void()> callback;
  // Counts registrations, including a repeated startMonitoring that replaces the callback.
  int starts = 0;
};

class FakeMailRegistry final : public MailApplicationRegistry {
 public:
  bool isMailApplication(const FrontmostApplication& application) override {
    // Compares optionals, so a window with no class is never mail.
    return application.className == std::optional<std::string>("thunderbird");
  }
};

FrontmostApplication app(std::optional<std::string> className, std::optional<std::string> instance = std::nullopt) {
  FrontmostApplication application;
  application.window = 0x400001;
  application.className = std::move(className);
  application.instanceName = std::move(instance);
  return application;
}

class PowerModeManagerTest : public ::testing::Test {
 protected:
  // The modes published so far, after every queued decision.
  std::vector<PowerMode> published() {
    // Waits first, so every decision has already posted its publish before runPending runs the
    // posted tasks.
    manager.waitUntilIdle();
    main.runPending();
    return modes;
  }

  testing::TestLog log;
  FakeFrontmostSource source;
  FakeMailRegistry mail;
  ManualMainExecutor main;
  std::vector<PowerMode> modes;
  // Declared after the source, the registry, the executor and `modes`, so it is destroyed first,
  // while everything its queued decisions touch still exists.
  PowerModeManager manager{log.logger(), TaskPool::shared(),
                           {&source, &mail, &main, [this](PowerMode mode) { modes.push_back(mode); }}};
};

TEST_F(PowerModeManagerTest, DecisionsFollowTheFrontApplicationAndItsTitle) {
  struct Case {
    std::string name;
    std::optional<FrontmostApplication> front;
    std::optional<std::string> title;
    PowerMode expected;
    std::string logged;  // the line the decision writes, if any
  };
  // 14 bytes over the limit and containing "Gmail", so only the length check makes this case
  // default.
  const std::string longTitle = "Inbox - Gmail " + std::string(PowerModeManager::kMaxTitleBytes, 'x');
  // Notable cases: "protonmail in one word" fails because the keyword holds a space, "class only
  // in instance" fails because only the class is checked, and "our own window" falls to default
  // like any other unknown application.
  const Case cases[] = {
      {"mail client", app("thunderbird", "Mail"), std::nullopt, PowerMode::email, "Power mode: email (thunderbird)"},
      {"firefox on gmail", app("firefox", "Navigator"), "Inbox (3) - user@gmail.com - Gmail", PowerMode::email,
       "Power mode: email (webmail)"},
      {"keyword inside a word", app("Google-chrome"), "MyOutlookThing", PowerMode::email,
       "Power mode: email (webmail)"},
      {"proton mail", app("firefox"), "Inbox | Proton Mail", PowerMode::email, "Power mode: email (webmail)"},
      {"protonmail in one word", app("firefox"), "ProtonMail", PowerMode::defaultMode, ""},
      {"every keyword", app("brave-browser"), "ZOHO MAIL - inbox", PowerMode::email, "Power mode: email (webmail)"},
      {"browser on another page", app("Microsoft-edge"), "News", PowerMode::defaultMode, ""},
      {"unknown browser", app("chromium"), "Inbox - Gmail", PowerMode::defaultMode, ""},
      {"class only in instance", app(std::nullopt, "firefox"), "Inbox - Gmail", PowerMode::defaultMode,
       ""},
      {"browser without a title", app("firefox"), std::nullopt, PowerMode::defaultMode,
       "Power mode: window title unavailable"},
      {"window without WM_CLASS", app(std::nullopt), "Inbox - Gmail", PowerMode::defaultMode,
       "Power mode: active window has no WM_CLASS"},
      {"title not UTF-8", app("firefox"), std::string("Gmail \xff\xfe"), PowerMode::defaultMode,
       "Power mode: window title not valid UTF-8"},
      {"title megabytes long", app("firefox"), longTitle, PowerMode::defaultMode,
       "Power mode: window title too long"},
      {"nothing in front", std::nullopt, std::nullopt, PowerMode::defaultMode, ""},
      {"our own window", app("murmurel", "murmurel"), "Murmurel Settings", PowerMode::defaultMode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLog caseLog;
    FakeFrontmostSource caseSource;
    caseSource.front = c.front;
    caseSource.title = c.title;
    ManualMainExecutor caseMain;
    std::optional<PowerMode> mode;
    {
      // Scoped so the manager is destroyed, and its watch stopped, before the mode and the log are
      // checked.
      PowerModeManager caseManager{caseLog.logger(), TaskPool::shared(),
                                   {&caseSource, &mail, &caseMain, [&mode](PowerMode m) { mode = m; }}};
      caseManager.startMonitoring();
      caseManager.waitUntilIdle();
      caseMain.runPending();
    }
    EXPECT_EQ(mode, c.expected);
    // An empty `logged` means no particular line is expected.
    if (!c.logged.empty()) {
      EXPECT_EQ(caseLog.entries(c.logged).size(), 1u) << c.logged;
    }
    for (const auto& entry : caseLog.entries()) {
      EXPECT_EQ(entry["cmp"], "service");
      const std::string message = entry["msg"];
      // For a default decision, no line may mention email, which shows that no email branch logged
      // on the way.
      if (c.expected == PowerMode::defaultMode) {
        EXPECT_EQ(message.find("email"), std::string::npos) << message;
      }
    }
  }
}

TEST_F(PowerModeManagerTest, EveryActivationDecidesAgainAndTheLastOneStays) {
  source.front = app("firefox");
  source.title = "Gmail";
  manager.startMonitoring();
  // The decision made at start reads firefox showing "Gmail".
  EXPECT_EQ(published(), std::vector<PowerMode>{PowerMode::email});

  source.activate(app("xterm"), "bash");
  EXPECT_EQ(published().back(), PowerMode::defaultMode);
  source.activate(app("thunderbird"), "Inbox");
  EXPECT_EQ(published().back(), PowerMode::email);

  // Quick successive activations: each queues a decision; whatever ran in between,
  // the decision made last reads the window in front now.
  source.activate(app("xterm"), "bash");
  source.activate(app("firefox"), "Gmail");
  source.activate(app("firefox"), "Docs");
  // Six decisions: the first one, two single activations and three quick ones.
  EXPECT_EQ(published().size(), 6u);
  // The last decision reads firefox showing "Docs", which is not a webmail title.
  EXPECT_EQ(published().back(), PowerMode::defaultMode);

  source.activate(app("firefox"), "Docs");
  // The same front window again still publishes a seventh mode.
  EXPECT_EQ(published().size(), 7u) << "the mode is handed on also when it stays";
}

TEST_F(PowerModeManagerTest, MonitoringRegistersOneWatcherAndStopsWatching) {
  manager.startMonitoring();
  manager.startMonitoring();
  // The fake replaced its callback on the second start, so one watcher is registered, though two
  // starts were counted.
  EXPECT_EQ(source.starts, 2);
  EXPECT_TRUE(manager.isMonitoring());
  EXPECT_EQ(log.entries("PowerModeManager started").size(), 2u);
  manager.stopMonitoring();
  EXPECT_FALSE(manager.isMonitoring());
  const auto before = published().size();
  source.activate(app("thunderbird"), std::nullopt);
  // Stopping cleared the fake's callback, so this activation queues nothing.
  EXPECT_EQ(published().size(), before) << "no decision once stopped";
}

TEST_F(PowerModeManagerTest, StoppingWithoutStartingStillLogs) {
  manager.stopMonitoring();
  const auto entries = log.entries("PowerModeManager stopped");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["lvl"], "info");
  EXPECT_EQ(entries[0]["cmp"], "service");
}

TEST(WebmailTitleTest, KeywordsMatchAnywhereIgnoringCase) {
  struct Case {
    std::string title;
    bool webmail;
  };
  const Case cases[] = {
      {"Inbox - Gmail", true},           {"GMAIL", true},          {"outlook.live.com", true},
      {"Yahoo Mail - Inbox", true},      {"Yahoo  Mail", false},   {"Yahoo-Mail", false},
      {"Proton Mail", true},             {"ProtonMail", false},    {"Fastmail", true},
      {"Zoho Mail", true},               {"Zoho", false},          {"mail", false},
      {"", false},                       {"G\xc3\xa9mail", false}, {"Boîte de réception - Gmail", true},
  };
  // The cases show that the space inside a keyword must match exactly ("Yahoo  Mail" and
  // "Yahoo-Mail" fail), that non-ASCII bytes inside a keyword break it, and that non-ASCII text
  // elsewhere, as in "Boîte", does not stop a match.
  for (const Case& c : cases) EXPECT_EQ(titleNamesWebmail(c.title), c.webmail) << c.title;
}

}  // namespace
}  // namespace murmurel
