// A throw-away NATS server with JetStream for tests that need a real one.
//
// NatsServer::Start runs `nats-server -js` on a free port of 127.0.0.1 with
// its store in a temporary folder; the destructor stops it by its PID and
// removes the folder. Kill stops it at once (SIGKILL), Restart brings it back
// on the same port with its store.
//
// Not thread-safe: one thread drives a server; the server takes any number
// of clients.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velmora::cluster::testing {

class NatsServer {
 public:
  static Result<std::unique_ptr<NatsServer>> Start() {
    char tmpl[] = "/tmp/velmora-nats-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return Failf("nats-server: no temporary folder");
    std::unique_ptr<NatsServer> s(new NatsServer(tmpl));
    s->port_ = freePort();
    if (s->port_ == 0) return Failf("nats-server: no free port");
    RETURN_IF_ERROR(s->run());
    return s;
  }
  ~NatsServer() {
    stop(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  void Kill() { stop(SIGKILL); }
  Status Restart() {
    stop(SIGTERM);
    return run();
  }

 private:
  explicit NatsServer(std::string dir) : dir_(std::move(dir)) {}

  static int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  bool accepting() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  Status run() {
    const std::string port = std::to_string(port_), store = dir_ + "/store",
                      log = dir_ + "/server.log";
    std::vector<std::string> args = {"nats-server", "-js", "-a",  "127.0.0.1",
                                     "-p",          port,  "-sd", store};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Forked rather than spawned, so that the server dies with the test (a
    // test killed at its timeout leaves no server behind). Between fork and
    // exec only async-signal-safe calls.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Failf("nats-server: cannot open its log {}", log);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp("nats-server", argv.data());
      _exit(127);
    }
    close(fd);
    if (pid_ < 0) {
      pid_ = -1;
      return Failf("nats-server: cannot start it (is the nats-server package installed?)");
    }
    for (int i = 0; i < 200; ++i) {
      if (accepting()) return {};
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return Failf("nats-server exited at start (is the package installed?); see its log in {}",
                     log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return Failf("nats-server did not listen on {} within 5 s", port);
  }

  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmora::cluster::testing
