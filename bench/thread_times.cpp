/*
 * Reads the kernel's per-thread files under /proc/self/task into a map keyed by thread id, and
 * gets usage over an interval by taking a second reading and subtracting the first.
 */
#include "thread_times.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vesk_bench {

namespace {

// "voluntary_ctxt_switches" and "nonvoluntary_ctxt_switches" from the thread's status.
std::uint64_t switches_of(const std::string& task) {
  std::ifstream status(task + "/status");
  std::uint64_t total = 0;
  for (std::string line; std::getline(status, line);) {
    // The pattern matches both counters, so 150 voluntary and 7 nonvoluntary switches give 157.
    if (line.find("ctxt_switches:") != std::string::npos) total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

}  // namespace

std::map<pid_t, ThreadTime> thread_times() {
  std::map<pid_t, ThreadTime> times;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return times;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream schedstat(task + "/schedstat");
    ThreadTime time;
    // A thread may end between the directory listing and this read; it is then left out.
    if (!(schedstat >> time.run_ns >> time.queued_ns)) continue;
    time.switches = switches_of(task);
    times[static_cast<pid_t>(std::atoi(entry->d_name))] = time;
  }
  closedir(tasks);
  return times;
}

// Only threads alive at the second reading appear; the work of those that ended earlier is not
// reported.
std::map<pid_t, ThreadTime> thread_times_since(const std::map<pid_t, ThreadTime>& before) {
  std::map<pid_t, ThreadTime> used = thread_times();
  for (auto& [tid, time] : used) {
    const auto earlier = before.find(tid);
    if (earlier == before.end()) continue;
    time.run_ns -= earlier->second.run_ns;
    time.queued_ns -= earlier->second.queued_ns;
    time.switches -= earlier->second.switches;
  }
  return used;
}

}  // namespace vesk_bench
