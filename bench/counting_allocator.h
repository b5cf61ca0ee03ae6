// The benchmarks' allocator: operator new and delete of the whole benchmark program
// count what is allocated, so a benchmark can report heap use and allocations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk_bench {

// Bytes allocated and not yet released.
extern std::atomic<std::size_t> g_live_bytes;
// The highest g_live_bytes since it was last set.
extern std::atomic<std::size_t> g_peak_bytes;
// Calls of operator new since the program began.
extern std::atomic<std::uint64_t> g_allocations;
// Calls of operator new by the calling thread since it began.
std::uint64_t thread_allocations();

}  // namespace vesk_bench
