// A real HTTP server on a loopback port for tests of HTTP clients.
//
// Listens on 127.0.0.1 with a port chosen by the kernel, records every request
// (method, path, headers, body, the client's port, arrival time) and answers
// through a handler that the test supplies, which gets the request's 0-based
// index so it can script failures ("503 twice, then 200"). Thread-safe; the
// handler runs on the server's worker threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

// cpp-httplib comes as a shared library built without ThreadSanitizer. Its
// function-local statics (parse tables built by the first worker thread) are
// published through the compiler's inline guard check, which ThreadSanitizer
// cannot see there, so later workers reading them are reported as races.
// Reports with a frame inside that library are suppressed; races in our code
// still show (the client side never runs inside the library).
extern "C" __attribute__((used)) inline const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}

namespace velmora::httptest {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;
  std::chrono::steady_clock::time_point at;
  std::string target;  // the path with the query, as sent

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Lets handlers block until the test opens it (at the latest after 5 s, so a
// failing test cannot hang the server's shutdown).
struct Gate {
  std::atomic<bool> open{false};
  void Wait() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!open && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// Opens a gate when it goes out of scope. Declare it after the Server, so that
// blocked handlers are released before the server shuts down.
struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.open = true; }
};

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, size_t index)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      size_t index;
      {
        std::lock_guard lock(mu_);
        index = requests_.size();
        requests_.push_back(RecordedRequest{req.method, req.path, req.headers, req.body,
                                            req.remote_port, std::chrono::steady_clock::now(),
                                            req.target});
      }
      cv_.notify_all();
      if (handler_) handler_(req, res, index);
    };
    svr_.Get(".*", serve);
    svr_.Post(".*", serve);
    svr_.Put(".*", serve);
    svr_.Delete(".*", serve);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so wait for it.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~Server() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The base URL, e.g. "http://127.0.0.1:41234".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  // Waits until at least n requests have arrived; false after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  Handler handler_;
  httplib::Server svr_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velmora::httptest
