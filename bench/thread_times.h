// Run time and wake-ups of each thread of the benchmark program, from the kernel's
// scheduler statistics, so a benchmark can tell its own threads' share from the rest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>

namespace vesk_bench {

struct ThreadTime {
  std::uint64_t run_ns = 0;    // on a CPU
  std::uint64_t queued_ns = 0; // ready to run, waiting for a CPU
  std::uint64_t switches = 0;  // times it gave up the CPU, each wait one
};

// Every thread of this process now, by thread id.
std::map<pid_t, ThreadTime> thread_times();

// What each thread used between two readings (threads that began in between count in full).
std::map<pid_t, ThreadTime> thread_times_since(const std::map<pid_t, ThreadTime>& before);

}  // namespace vesk_bench
