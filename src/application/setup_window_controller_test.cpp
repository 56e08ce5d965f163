#include "application/setup_window_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmurel {
namespace {

// A window that records what it was asked to do; `close` is the user's close button.
class RecordingWindow final : public SetupWindowController {
 public:
  void close() { windowClosed(); }
  std::vector<std::string> calls;

 protected:
  void showPage(OnboardingPage page) override { calls.push_back("show " + std::string(toString(page))); }
  void closeWindow() override {
    calls.push_back("close");
    // A real window reports its own closing back; the flow has ended already.
    windowClosed();
  }
};

TEST(SetupWindowControllerTest, TheCompletionRunsOnceWhicheverWayTheFlowEnds) {
  struct Case {
    std::string name;
    bool dismiss;  // a page ends the flow; otherwise the user closes the window
  };
  for (const Case& c : {Case{"dismissed", true}, Case{"closed", false}}) {
    SCOPED_TRACE(c.name);
    RecordingWindow window;
    int completions = 0;
    int continuations = 0;
    window.onComplete = [&] { ++completions; };
    window.setLaunchContinuation([&] { ++continuations; });
    window.show(OnboardingPage::permissions);
    window.show(OnboardingPage::troubleshoot);  // another page, same flow
    c.dismiss ? window.dismiss() : window.close();
    window.close();
    window.dismiss();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(continuations, 1);
    EXPECT_FALSE(window.isShown());
  }
}

TEST(SetupWindowControllerTest, AReplacedCompletionNeverRunsButTheLaunchContinuationStays) {
  RecordingWindow window;
  std::vector<std::string> ran;
  window.setLaunchContinuation([&] { ran.push_back("launch"); });
  window.onComplete = [&] { ran.push_back("first caller"); };
  window.show(OnboardingPage::modelDownload);
  window.onComplete = [&] { ran.push_back("fix setup"); };
  window.show(OnboardingPage::permissions);
  window.close();
  EXPECT_EQ(ran, (std::vector<std::string>{"fix setup", "launch"}));
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show modelDownload", "show permissions"}));
}

TEST(SetupWindowControllerTest, ACompletionThatOpensTheWindowAgainStartsAFreshFlow) {
  RecordingWindow window;
  int reopened = 0;
  window.onComplete = [&] {
    window.onComplete = [&] { ++reopened; };
    window.show(OnboardingPage::modelDownload);
  };
  window.show(OnboardingPage::modelDownload);
  window.dismiss();
  EXPECT_TRUE(window.isShown());
  EXPECT_EQ(reopened, 0);
  window.close();
  EXPECT_EQ(reopened, 1);
}

}  // namespace
}  // namespace murmurel
