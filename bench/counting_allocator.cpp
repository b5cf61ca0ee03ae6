/*
 * Counts heap use by replacing the program's global operator new and delete over malloc and free.
 * The array and sized forms forward to the plain ones, so a block is counted once. Totals are
 * atomics shared by the threads, while t_allocations belongs to one thread and needs no lock.
 */
#include "counting_allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace vesk_bench {

std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};
std::atomic<std::uint64_t> g_allocations{0};

namespace {

thread_local std::uint64_t t_allocations = 0;

void note_allocation(void* p) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  // The usable size can exceed the request; release() subtracts the same measure, so the total
  // balances.
  const std::size_t live = g_live_bytes += malloc_usable_size(p);
  std::size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once some thread has stored a peak at least
  // this high.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

// Out of line, so that the compiler does not pair operator new with free().
[[gnu::noinline]] void release(void* p) {
  g_live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

std::uint64_t thread_allocations() { return t_allocations; }

}  // namespace vesk_bench

void* operator new(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  vesk_bench::note_allocation(p);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p != nullptr) vesk_bench::release(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
