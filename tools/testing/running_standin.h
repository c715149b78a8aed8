// A stand-in (standin.h) on a free loopback port, serving on its own thread,
// its output lines collected in memory, with a cpp-httplib client to talk to
// it. Test code only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace velmora::tools::testing {

// T is the stand-in, Options its options record with the common ones in
// `common`.
template <class T, class Options>
class RunningStandin {
 public:
  explicit RunningStandin(Options opts) {
    opts.common.listen = "127.0.0.1:0";
    out_ = open_memstream(&buf_, &len_);
    standin_ = std::make_unique<T>(opts, out_);
    auto port = standin_->Bind();
    EXPECT_TRUE(port) << port.error().Message();
    port_ = port.value_or(0);
    thread_ = std::thread([this] { EXPECT_TRUE(standin_->Serve()); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  ~RunningStandin() {
    standin_->Stop();
    thread_.join();
    standin_.reset();
    std::fclose(out_);
    std::free(buf_);
  }
  RunningStandin(const RunningStandin&) = delete;
  RunningStandin& operator=(const RunningStandin&) = delete;

  // Lines printed so far (each handler flushes before it answers).
  std::string Out() { return std::string(buf_, len_); }
  T& standin() { return *standin_; }
  httplib::Client& client() { return *client_; }

  // An Authorization header unless auth is empty.
  static httplib::Headers Auth(const std::string& auth) {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    return h;
  }

 private:
  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
  int port_ = 0;
  std::unique_ptr<T> standin_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

// Authorization headers against the token "s3cret": "" sends none.
struct AuthRow {
  std::string name;
  std::string auth;
  bool ok;
};
inline std::vector<AuthRow> AuthRows() {
  return {
      {"no header", "", false},
      {"wrong token", "Bearer nope", false},
      {"token without the scheme", "s3cret", false},
      {"other scheme", "Basic s3cret", false},
      {"right token", "Bearer s3cret", true},
  };
}

// Options (with the common ones in `common`) that ask for token.
template <class Options>
Options WithToken(std::string token) {
  Options o;
  o.common.token = std::move(token);
  return o;
}

}  // namespace velmora::tools::testing
