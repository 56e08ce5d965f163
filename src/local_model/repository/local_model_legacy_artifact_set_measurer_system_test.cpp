// The measurer run as an unprivileged user in a process of its own: root may search any
// folder, so only another user shows what a folder the user may not search does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "local_model/storage/local_model_storage_process_test_support.h"
#include "local_model/storage/local_model_storage_test_support.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::kOtherUser;
using testing::quoted;
using testing::run;

const char* const kProbe = MURMUREL_LOCAL_MODEL_LEGACY_MEASURER_PROBE;

class LegacyMeasurerUnprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "preparing another user's home folder needs root";
    if (!run("command -v setpriv")) GTEST_SKIP() << "setpriv is not installed";
    // Let the other user through the private temporary folder to its home.
    fs::permissions(dir_.path(), fs::perms(0711));
    home_ = dir_.path() / "home";
    // The polish model's place, every folder the other user's and private.
    const fs::path models = home_ / ".litert-lm" / "models";
    fs::create_directories(models / "gemma4-e2b-litert");
    testing::writeFile(models / "gemma4-e2b-litert" / "model.litertlm", "model", 0600);
    for (const fs::path& entry : {home_, home_ / ".litert-lm", models, models / "gemma4-e2b-litert",
                                  models / "gemma4-e2b-litert" / "model.litertlm"}) {
      ASSERT_EQ(::chown(entry.c_str(), kOtherUser, kOtherUser), 0);
      if (fs::is_directory(entry)) fs::permissions(entry, fs::perms(0700));
    }
  }

  std::string measureAsOtherUser() const {
    return run("setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
               " --clear-groups " + quoted(kProbe) + " " + quoted(home_.string()))
        .value_or("probe failed");
  }

  testing::TempDir dir_;
  fs::path home_;
};

TEST_F(LegacyMeasurerUnprivileged, AFolderTheUserMayNotSearchIsPermissionDenied) {
  ASSERT_EQ(measureAsOtherUser(), "speech=missing vad=missing polish=present") << "the user's own files are measured";
  // Readable, but not searchable: the file's name below it cannot be looked up.
  fs::permissions(home_ / ".litert-lm" / "models", fs::perms(0600));
  EXPECT_EQ(measureAsOtherUser(), "blocked(permissionDenied)");
}

}  // namespace
}  // namespace murmurel
