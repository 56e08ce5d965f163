// The blob store on a volume that can share extents: a btrfs image loop-mounted in a
// mount namespace of this test process alone, so nothing it mounts outlives the process
// or shows outside it.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/tied_child.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FileSystemCall;
using testing::StorageVolume;

// Runs a program to its end with its output discarded; its exit status, or -1.
int run(const std::vector<std::string>& arguments) {
  // Output goes to /dev/null on both streams. A failure to start the child, seen as
  // std::system_error, gives -1, and so does a child that ends by a signal rather than by exit.
  try {
    const int status =
        testing::runTiedChild({arguments,
                               {testing::TiedChildDescriptor::open(STDOUT_FILENO, "/dev/null", O_WRONLY),
                                testing::TiedChildDescriptor::open(STDERR_FILENO, "/dev/null", O_WRONLY)}});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } catch (const std::system_error&) {
    return -1;
  }
}

// Looks only in these four folders, in this order, and answers the first one holding an executable
// of that name; PATH is not consulted.
std::optional<std::string> program(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const auto path = fs::path(folder) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return std::nullopt;
}

// Whether the first extent of the file is shared with another file.
bool sharesExtents(const fs::path& path) {
  // A file that cannot be opened counts as not shared.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The buffer has room for the fiemap header and exactly one extent record, so at most the first
  // extent is reported. It is zeroed, which makes the mapping start at offset zero.
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  // FIEMAP_MAX_OFFSET asks for the whole file. FIEMAP_FLAG_SYNC flushes the file first, so the
  // extents shown are the ones on disk.
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  // A failed ioctl, or a file with no mapped extent (for example an empty one), answers false.
  const bool shared = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1 &&
                      (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
  ::close(fd);
  return shared;
}

class LocalModelManagedArtifactStoreReflinkTest : public ::testing::Test {
 protected:
  // The checks run in this order so each skip names the first thing missing: root, then the tools,
  // then a mount namespace of this process.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop-mounting a btrfs image needs root";
    const auto mkfs = program("mkfs.btrfs");
    if (!mkfs) GTEST_SKIP() << "mkfs.btrfs is not installed (Debian package btrfs-progs)";
    const auto mount = program("mount");
    if (!mount) GTEST_SKIP() << "mount(8) is not installed";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    // Marking every mount recursively private keeps the loop mount below from propagating back to
    // the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
    }
    std::string reason;
    // The ext4 scratch folder holds both the image file and the mount point, and later serves as
    // the source's other volume.
    scratch_ = testing::ScratchFolder::on(StorageVolume::ext4, &reason);
    if (!scratch_) GTEST_SKIP() << reason;
    const auto image = scratch_->path() / "btrfs.img";
    std::ofstream{image};
    // 256 << 20 is 268,435,456 bytes, or 256 MiB.
    fs::resize_file(image, 256ull << 20);  // sparse: costs no disk
    if (run({*mkfs, "-q", image.string()}) != 0) GTEST_SKIP() << "mkfs.btrfs failed on " << image;
    mountPoint_ = scratch_->path() / "mnt";
    fs::create_directory(mountPoint_);
    // Loop devices are detached again when the volume is unmounted.
    if (run({*mount, "-t", "btrfs", "-o", "loop", image.string(), mountPoint_.string()}) != 0) {
      GTEST_SKIP() << "the btrfs image cannot be loop-mounted here (no loop devices, or no btrfs in the kernel)";
    }
    // Set only after the mount succeeds, so TearDown unmounts only what this test mounted.
    mounted_ = true;
    root_ = mountPoint_ / "LocalModelsV1";
    fs::create_directories(root_ / "blobs");
    // Both folders are made owner-only, because the store refuses folders that others may read.
    fs::permissions(root_, fs::perms::owner_all);
    fs::permissions(root_ / "blobs", fs::perms::owner_all);
  }

  void TearDown() override {
    if (mounted_) ::umount2(mountPoint_.c_str(), 0);
  }

  std::optional<testing::ScratchFolder> scratch_;
  fs::path mountPoint_;
  fs::path root_;
  bool mounted_ = false;
};

TEST_F(LocalModelManagedArtifactStoreReflinkTest, AFileOnTheSameVolumeIsClonedNotCopied) {
  FaultInjectingFileSystem files;
  // The store's root and blob folder both lie on the btrfs volume, and the store may change it.
  const LocalModelManagedArtifactStore store(testing::openTestFolder(root_ / "blobs", files), root_, true);
  const std::string bytes = testing::patternBytes(3 * kLocalModelArtifactChunkBytes);
  // The source sits on the same btrfs volume as the blob folder, though outside the root, so the
  // clone can share its extents.
  const auto source = mountPoint_ / "model.bin";
  testing::writeFile(source, bytes, 0600);
  const auto pin = testing::pinOf(bytes);
  testing::LiveOperation live;

  testing::importArtifact(store, store.openExternalSource(source), pin, *live.handle);

  EXPECT_EQ(testing::readFile(root_ / "blobs" / pin.sha256), bytes);
  const auto trace = files.trace(root_);
  const auto clone = std::find_if(trace.begin(), trace.end(), [](const auto& line) { return line.rfind("clone", 0) == 0; });
  ASSERT_NE(clone, trace.end());
  // A '!' in a trace line marks a call that failed with the error named after it, so its absence
  // means the clone succeeded.
  EXPECT_EQ(clone->find('!'), std::string::npos) << *clone;
  const auto events = files.events();
  // Neither an in-kernel copy nor a buffered write may appear once the clone has worked.
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& event) {
    return event.call == FileSystemCall::copyFileRange || event.call == FileSystemCall::write;
  })) << "no byte was copied";
  EXPECT_TRUE(sharesExtents(root_ / "blobs" / pin.sha256)) << "the blob shares the source's extents";
}

TEST_F(LocalModelManagedArtifactStoreReflinkTest, AFileOnAnotherVolumeIsCopied) {
  FaultInjectingFileSystem files;
  const LocalModelManagedArtifactStore store(testing::openTestFolder(root_ / "blobs", files), root_, true);
  const std::string bytes = testing::patternBytes(2 * kLocalModelArtifactChunkBytes + 11);
  const auto source = scratch_->path() / "model.bin";  // on ext4
  testing::writeFile(source, bytes, 0600);
  const auto pin = testing::pinOf(bytes);
  testing::LiveOperation live;

  testing::importArtifact(store, store.openExternalSource(source), pin, *live.handle);

  EXPECT_EQ(testing::readFile(root_ / "blobs" / pin.sha256), bytes);
  const auto trace = files.trace(root_);
  const auto clone = std::find_if(trace.begin(), trace.end(), [](const auto& line) { return line.rfind("clone", 0) == 0; });
  ASSERT_NE(clone, trace.end());
  // The source is on ext4, so the clone is refused with EXDEV and the bytes are copied instead;
  // the copy then shares no extents.
  EXPECT_NE(clone->find("!EXDEV"), std::string::npos) << *clone;
  EXPECT_FALSE(sharesExtents(root_ / "blobs" / pin.sha256));
}

}  // namespace
}  // namespace murmurel
