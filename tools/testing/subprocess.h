// Running the tools' binaries from tests: posix_spawn with standard output and
// standard error sent to files. Test code only.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace velmora::tools::testing {

// Starts argv[0] with argv and the environment env ("NAME=value" entries);
// gives the child's pid, or -1.
inline pid_t SpawnWithEnv(const std::vector<std::string>& argv, const std::string& out_path,
                          const std::string& err_path, const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Starts argv[0] with argv and this process's environment; gives the child's
// pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path,
                   const std::string& err_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return SpawnWithEnv(argv, out_path, err_path, env);
}

// Waits for the child; gives its exit status, 128 + the signal that ended it,
// or -1 when there is no such child.
inline int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file name in the test temporary directory that no other test shares, even
// when ctest runs the tests of one binary side by side in separate processes.
inline std::string TestTempPath(const std::string& suffix) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info == nullptr ? std::string("no-test")
                                     : std::string(info->test_suite_name()) + "." + info->name();
  return ::testing::TempDir() + name + "." + std::to_string(::getpid()) + "." + suffix;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (up to 10 s) for a program's start-up line with addr=127.0.0.1:PORT in
// the log file at err_path; gives the port, or 0.
inline int WaitForListenPort(const std::string& err_path) {
  constexpr std::string_view kAddr = "addr=127.0.0.1:";
  for (int i = 0; i < 1000; ++i) {
    std::string log = ReadFile(err_path);
    if (size_t at = log.find(kAddr); at != std::string::npos) {
      return std::atoi(log.c_str() + at + kAddr.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace velmora::tools::testing
