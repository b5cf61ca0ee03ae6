/*
 * Spawns a program with its output and errors on one pipe, then reads that pipe until it closes or
 * the deadline passes. SpawnActions carries the child's descriptors, signals and session into
 * posix_spawnp. After a successful spawn the child is reaped on both paths, and on a timeout it is
 * killed first and the output collected so far is dropped.
 */
#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/unique_fd.h"
#include "util/os_error.h"

extern char** environ;

namespace vesk_core::platform {

namespace {

// Output past this is still read but discarded, so a talkative program does not block on a full
// pipe.
constexpr std::size_t kOutputKept = 64 * 1024;

// Pairs the init and destroy calls across early returns; a copy would destroy the same structures
// twice.
class SpawnActions {
 public:
  SpawnActions() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

util::Expected<ProgramResult, ProgramError> run_program(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds timeout) {
  if (argv.empty()) return util::unexpected(ProgramError{false, "no program named"});
  int fds[2];
  // O_CLOEXEC keeps the pipe out of programs started by other threads; the dup2 copies in the
  // child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::unexpected(ProgramError{false, util::os_error_text(errno)});
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions_, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions_, write_end.get(), 2);
  // Must follow the dup2 actions, which run in order and still need the pipe's original
  // descriptor.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, 3);
  // Default signal handling in the child, and no controlling terminal.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Ignored signals and the signal mask survive an exec, so both are reset explicitly.
  posix_spawnattr_setsigdefault(&spawn.attributes_, &all);
  posix_spawnattr_setsigmask(&spawn.attributes_, &none);
  posix_spawnattr_setflags(&spawn.attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &spawn.actions_, &spawn.attributes_, args.data(), environ);
  // While this process held a write end, read could not report the end of the output.
  write_end.reset();
  if (spawned != 0) {
    return util::unexpected(ProgramError{spawned == ENOENT, fmt::format("{}: {}", argv[0], util::os_error_text(spawned))});
  }

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd watch{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out goes back to the deadline test, which ends the loop.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // With 65000 bytes kept and 4096 read, room is 536 and the other 3560 are dropped.
    const std::size_t room = kOutputKept - std::min(kOutputKept, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  // The child is not reaped yet, so its pid cannot have passed to another process.
  if (timed_out) ::kill(pid, SIGKILL);
  result.exit_status = wait_for(pid);
  if (timed_out) {
    return util::unexpected(ProgramError{false, fmt::format("{} did not end within {} ms", argv[0], timeout.count())});
  }
  return result;
}

}  // namespace vesk_core::platform
