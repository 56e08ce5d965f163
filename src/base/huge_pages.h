#pragma once

#include <cstddef>

namespace murmurel {

// Sample payloads are tens of megabytes, and on some machines (virtual ones above all)
// the first touch of fresh 4 KiB pages costs more than filling them. Asking for
// transparent huge pages before a large buffer is first written cuts that cost by an
// order of magnitude; buffers under 4 MiB are left alone, and a kernel without huge
// pages simply refuses the advice.
void adviseHugePages(void* data, std::size_t bytes);

}  // namespace murmurel
