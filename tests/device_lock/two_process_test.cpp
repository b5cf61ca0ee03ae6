// The lock and the pipe between two processes: this test program runs itself again
// as a second process that holds a device until its standard input closes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_lock/device_lock.h"
#include "device_lock/held_device.h"
#include "device_lock/pipe_client.h"

extern char** environ;

namespace {

using namespace vesk_core;
constexpr const char* kChildVariable = "VESK_TEST_HOLD_DEVICE";

// The second process: hold the device, say so, and keep it until told to end. Runs
// before any test, once the program is fully started.
class ChildRole final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* path = std::getenv(kChildVariable);
    if (path == nullptr) return;
    auto held = device_lock::hold_device(path);
    if (!held || !vesk_test::connect_device_pipe(path)) ::_exit(2);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const child_role = ::testing::AddGlobalTestEnvironment(new ChildRole);

// A second process that holds `path` until stop() or kill().
class DeviceHolderProcess {
 public:
  explicit DeviceHolderProcess(const std::string& path) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildVariable) + "=" + path);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, self, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }
  ~DeviceHolderProcess() {
    if (pid_ > 0) kill();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Waits for the child's "ready" line (after the test framework's own lines).
  bool ready() {
    std::string output;
    char buffer[256];
    while (output.find("ready\n") == std::string::npos) {
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes the child's input; its exit status.
  int stop() {
    ::close(std::exchange(stdin_, -1));
    return wait();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    return status;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(DeviceLockAcrossProcesses, AnotherProcessHoldingTheDeviceIsSeenAndAnswers) {
  const auto path = vesk_test::test_device_path("two-processes");
  DeviceHolderProcess other(path);
  ASSERT_TRUE(other.ready());

  EXPECT_FALSE(device_lock::probe_device_lock(path));
  auto lock = device_lock::create_device_lock(path);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(device_lock::try_acquire_device_lock(*lock));
  auto pipe = vesk_test::connect_device_pipe(path);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(vesk_test::ask(*pipe, vesk_test::utf16("RequestLock", true)), "false");
  EXPECT_EQ(vesk_test::ask(*pipe, "Hello"), "true");

  EXPECT_EQ(other.stop(), 0);
  EXPECT_TRUE(device_lock::probe_device_lock(path));
  EXPECT_TRUE(device_lock::try_acquire_device_lock(*lock));
}

TEST(DeviceLockAcrossProcesses, TheKernelFreesTheDeviceOfAProcessThatDies) {
  const auto path = vesk_test::test_device_path("killed");
  DeviceHolderProcess other(path);
  ASSERT_TRUE(other.ready());
  EXPECT_FALSE(device_lock::probe_device_lock(path));
  other.kill();
  EXPECT_TRUE(device_lock::probe_device_lock(path));
  EXPECT_FALSE(vesk_test::device_pipe_exists(path));
}

}  // namespace
