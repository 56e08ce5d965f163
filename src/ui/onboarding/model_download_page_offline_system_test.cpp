// An install without a network, along the whole road on the test desktop: the model
// page over the application's own model lifecycle (as the application assembles it),
// whose downloads cannot resolve the model host's name. The user presses "Install
// Local Models"; every attempt fails to resolve the host, the lifecycle turns that into
// its failure, and the page says that the models need repair, why, and what to do.

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/test_support/dictation_road_rig.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "session/app_state.h"
#include "ui/onboarding/app_state_model_setup.h"
#include "ui/onboarding/model_download_page.h"
#include "ui/onboarding/model_progress_row.h"
#include "ui/onboarding/onboarding_window_controller.h"
#include "ui/test_support/qt_main_executor.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

using State = LocalModelLifecycleState;

TEST(ModelDownloadPageOfflineSystemTest, AnInstallWithoutNetworkShowsWhyOnTheModelPage) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the display of scripts/with-desktop";
  if (!testing::ensureWidgetsApplication("xcb")) GTEST_SKIP() << "another Qt application runs in this process";
  if (auto reason = testing::DictationRoadRig::unavailableReason()) GTEST_SKIP() << *reason;

  // The pinned files live on a host whose name nothing resolves: curl answers "Could
  // not resolve host", as it does on a machine without a network.
  LocalModelPinnedCatalog catalog = testing::SyntheticModels::make().catalog;
  for (auto& artifact : catalog.artifacts) {
    artifact.sourceURL = "https://models.test/m/" + std::string(localModelArtifactKindKey(artifact.kind)) + ".bin";
  }
  CurlModelFileDownloadProvider::Options downloads;
  downloads.useSystemResolver = false;

  testing::QtMainExecutor main;
  testing::DictationRoadRig rig({.display = std::getenv("DISPLAY"),
                                 .main = &main,
                                 .clipboard = nullptr,
                                 .fileSystem = nullptr,
                                 .modelCatalog = catalog,
                                 .modelDownloads = downloads,
                                 .afterModelFullHash = {}});
  ASSERT_TRUE(rig.start());

  AppStateModelSetup models(rig.app(), main, TaskPool::shared(),
                            AppStateModelSetup::dictationServiceWork(rig.assembly().dictation()));
  struct Subscription {
    std::function<void()> end;
    ~Subscription() { end(); }
  } const updates{rig.assembly().observeSessionChanges([&models] { models.appStateChanged(); })};
  ModelDownloadPage page(models, {});
  page.setFixedSize(OnboardingWindowController::kWidth, OnboardingWindowController::kHeight);
  page.show();
  ASSERT_TRUE(main.runUntil([&] { return rig.app().localModelLifecycleState() == State::needsInstall && !page.isRunning(); }))
      << rig.logText();
  ASSERT_EQ(page.modelActionButton()->text(), QStringLiteral("Install Local Models"));
  EXPECT_FALSE(page.failureNotice()->isVisibleTo(&page));

  page.modelActionButton()->click();
  // Between attempts the downloader waits on the rig's monotonic clock, which moves
  // only when told to.
  ASSERT_TRUE(main.runUntil([&] {
    if (rig.monotonicClock().sleeperCount() > 0) rig.monotonicClock().advance(std::chrono::seconds(5));
    return !page.isRunning() && rig.app().localModelLifecycleState() != State::repairing &&
           rig.app().localModelLifecycleState() != State::needsInstall;
  })) << rig.logText();

  EXPECT_EQ(rig.app().localModelLifecycleState(), State::needsRepair) << rig.logText();
  EXPECT_EQ(rig.app().localModelStatusMessage(), "Local models need repair.");
  EXPECT_EQ(page.speechRow()->phase(), ModelDownloadPhase::failed("Local models need repair."));
  ASSERT_TRUE(page.failureNotice()->isVisibleTo(&page));
  EXPECT_EQ(page.failureText()->text().toStdString(),
            "No connection to the model server. Check that this computer is online, then try again.");
  EXPECT_EQ(page.modelActionButton()->text(), QStringLiteral("Resume Model Setup"));
  EXPECT_TRUE(page.modelActionButton()->isEnabled());
  const std::string log = rig.logText();
  EXPECT_NE(log.find("Could not resolve host: models.test"), std::string::npos) << log;
  EXPECT_NE(log.find("\"reason\":\"networkUnavailable\""), std::string::npos) << log;

  ASSERT_TRUE(testing::runEventsUntil([&] { return page.windowHandle() != nullptr && page.windowHandle()->isExposed(); }));
  for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
  const QImage shot = page.screen()->grabWindow(page.winId()).toImage();
  EXPECT_FALSE(testing::saveScreenshot(shot, "setup-model-offline-lifecycle").isEmpty());
  EXPECT_GT(testing::distinctColours(shot), 12) << "the window looks blank";
}

}  // namespace
}  // namespace murmurel
