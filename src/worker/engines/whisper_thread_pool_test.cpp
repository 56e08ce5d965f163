#include "worker/engines/whisper_thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace murmurel {
namespace {

TEST(WhisperThreadPoolTest, CoversEveryIndexExactlyOnce) {
  for (int threads : {1, 3, 8}) {
    WhisperThreadPool pool(threads);
    for (int64_t count : {0, 1, 7, 64, 1000, 4097}) {
      for (int64_t grain : {1, 16, 5000}) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
        pool.parallelFor(count, grain, [&](int64_t begin, int64_t end) {
          ASSERT_LE(0, begin);
          ASSERT_LT(begin, end);
          ASSERT_LE(end, count);
          if (end < count) {
            ASSERT_GE(end - begin, grain);  // only the last range may be shorter
          }
          for (int64_t i = begin; i < end; ++i) ++hits[static_cast<size_t>(i)];
        });
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1) << threads << " threads, " << count << " items";
      }
    }
  }
}

TEST(WhisperThreadPoolTest, RethrowsABodyErrorAfterTheLoopAndStaysUsable) {
  WhisperThreadPool pool(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallelFor(100, 1,
                                [&](int64_t begin, int64_t end) {
                                  ran += static_cast<int>(end - begin);
                                  if (begin <= 50 && 50 < end) throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100);  // every other range still ran
  std::atomic<int64_t> sum{0};
  pool.parallelFor(10, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) sum += i;
  });
  EXPECT_EQ(sum.load(), 45);
}

TEST(WhisperThreadPoolTest, LoopsOfConcurrentCallersDoNotMix) {
  WhisperThreadPool pool(4);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> seen(200, 0);
        pool.parallelFor(200, 8, [&](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) seen[static_cast<size_t>(i)] += c + 1;
        });
        for (int v : seen) {
          if (v != c + 1) ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Loops follow each other faster than a worker notices the end of the last one: a late
// worker must neither run a range of a loop that has closed nor take one of the next.
TEST(WhisperThreadPoolTest, BackToBackLoopsNeverMixTheirRanges) {
  WhisperThreadPool pool(8);
  std::vector<int> counts(64);
  for (int round = 0; round < 20000; ++round) {
    const auto count = static_cast<int64_t>(1 + round % 64);
    std::fill(counts.begin(), counts.end(), 0);
    pool.parallelFor(count, 1, [&, round](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) counts[static_cast<size_t>(i)] += round;
    });
    for (int64_t i = 0; i < 64; ++i) {
      ASSERT_EQ(counts[static_cast<size_t>(i)], i < count ? round : 0) << "round " << round << ", index " << i;
    }
  }
  EXPECT_GE(pool.loopCount(), 19000u);  // all but the loops short enough to run inline
}

// Workers that have gone to sleep between loops come back for the next one; the pool
// may not count on them being awake.
TEST(WhisperThreadPoolTest, WorkersParkedBetweenLoopsServeTheNextOne) {
  WhisperThreadPool pool(4);
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // idle long enough to park
    std::atomic<int64_t> sum{0};
    std::atomic<int> ranges{0};
    pool.parallelFor(1000, 1, [&](int64_t begin, int64_t end) {
      ++ranges;
      for (int64_t i = begin; i < end; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
    EXPECT_GT(ranges.load(), 1);
  }
}

}  // namespace
}  // namespace murmurel
