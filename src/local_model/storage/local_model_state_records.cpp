/*
 * Hands out process-wide storage serial numbers, counting up from 1 with each call.
 */
#include "local_model/storage/local_model_state_records.h"

#include <atomic>

namespace murmurel {

LocalModelManagedStorageSerial LocalModelManagedStorageSerial::next() {
  static std::atomic<std::uint64_t> counter{0};
  // The atomic fetch_add gives concurrent callers distinct numbers; adding 1 makes the first call
  // answer 1.
  return LocalModelManagedStorageSerial(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace murmurel
