#include "worker/engines/whisper_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace murmurel
