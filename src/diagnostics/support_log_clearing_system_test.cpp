// Clearing the support log while another process writes it, as the worker does.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "diagnostics/support_log_clearing.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// The shared line counter of the writer probe.
class SharedCounter {
 public:
  explicit SharedCounter(const fs::path& file) {
    testing::writeFile(file, std::string(sizeof(std::uint64_t), '\0'));
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    mapping_ = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
  }
  ~SharedCounter() {
    if (mapping_ != MAP_FAILED) ::munmap(mapping_, sizeof(std::uint64_t));
  }
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  bool valid() const { return mapping_ != MAP_FAILED; }
  std::uint64_t value() const { return __atomic_load_n(static_cast<std::uint64_t*>(mapping_), __ATOMIC_SEQ_CST); }

 private:
  void* mapping_ = MAP_FAILED;
};

// The numbers of the probe's lines in `text`; a line that is not whole gives 0.
std::vector<std::uint64_t> lineNumbers(const std::string& text) {
  const std::string padding(40, 'p');
  std::vector<std::uint64_t> numbers;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::uint64_t number = 0;
    const std::string prefix = "line ";
    if (line.starts_with(prefix) && line.ends_with(" " + padding)) {
      number = std::stoull(line.substr(prefix.size(), line.size() - prefix.size() - padding.size() - 1));
    }
    numbers.push_back(number);
  }
  return numbers;
}

TEST(SupportLogClearingSystemTest, AWriterInAnotherProcessLosesNoLineWrittenAfterAClearing) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "logs";
  SharedCounter counter(temp.path() / "counter");
  ASSERT_TRUE(counter.valid());
  constexpr std::uint64_t kLines = 3000;
  constexpr std::uint64_t kClearEvery = 100;
  testing::ChildProcess writer(
      {MURMUREL_SUPPORT_LOG_WRITER_PROBE, folder.string(), (temp.path() / "counter").string(), std::to_string(kLines)});

  std::uint64_t lastWrittenBeforeClearing = 0;
  int clearings = 0;
  for (std::uint64_t mark = kClearEvery; mark + kClearEvery < kLines; mark += kClearEvery) {
    ASSERT_TRUE(testing::waitUntil([&] { return counter.value() >= mark; })) << "the writer stopped at "
                                                                              << counter.value();
    ASSERT_TRUE(clearSupportLogFiles(FileSystem::standard(), folder).empty());
    // Lines up to here may have been written before the clearing or after it; every
    // later one was written after it.
    lastWrittenBeforeClearing = counter.value();
    ++clearings;
  }
  const int status = writer.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  ASSERT_GT(clearings, 10);
  ASSERT_LT(lastWrittenBeforeClearing, kLines);

  const std::vector<std::uint64_t> numbers = lineNumbers(testing::readFile(folder / "app.log"));
  ASSERT_FALSE(numbers.empty());
  // One unbroken run of whole lines up to the writer's last, starting no later than the
  // first line written after the last clearing.
  EXPECT_LE(numbers.front(), lastWrittenBeforeClearing + 1);
  EXPECT_GT(numbers.front(), 0u) << "a torn line";
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "after line " << numbers[i - 1];
  }
  EXPECT_EQ(numbers.back(), kLines);
}

}  // namespace
}  // namespace murmurel
