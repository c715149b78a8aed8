// A local stand-in for the Dravel policy service, for demos and end-to-end tests.
//
// It serves the two routes the daemon calls, each behind an optional bearer token
// (a wrong or missing token is answered 401 {"error":"unauthorized"}):
//
//   POST /v0/commands  prints the command as one compact JSON line (members in
//                      the order received) to `out` and, when set, appends it to
//                      the commands file; answers 200 {"outcome":"blocked",
//                      "block_id":N} for an enforced "block-service" command
//                      (N counts from 1) and 200 {"outcome":"accepted"} for any
//                      other. A body that is not a JSON object gets 400. Failure
//                      injection: the first `failFirst` commands, then
//                      `failPercent` percent of the rest, are answered 503
//                      {"error":"injected failure"} and not printed.
//   GET /v0/groups     200 with the content of the groups file, read afresh on
//                      every request (so a demo can edit it while running); with
//                      no file, 503 {"error":"enrichment disabled"}, which the
//                      daemon reads as enrichment switched off at the service.
//
// Requests are served on cpp-httplib's thread pool; output lines never interleave.
// Bind, Serve and Stop may be called from different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/error.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace velmora::tools {

struct StandinOptions {
  std::string listen = "127.0.0.1:8080";
  std::string token;         // empty: no token is asked for
  std::string commandsFile;  // empty: commands go to `out` only
  std::string groupsFile;    // empty: enrichment disabled
  uint64_t failFirst = 0;
  uint32_t failPercent = 0;  // 0..100
  uint64_t seed = 1;         // for failPercent
};

class PolicyStandin {
 public:
  // out receives the command lines and must outlive the stand-in.
  PolicyStandin(StandinOptions opts, std::FILE* out);
  ~PolicyStandin();

  // Opens the commands file and binds the listening socket. Gives the bound port
  // (the chosen one when the listen port is 0). Errors: "listen: want host:port",
  // "open %s: <system text>", "listen %s: cannot bind".
  Result<int> Bind();
  // Serves until Stop. Error: "serve: server failed" when the server could not run.
  Status Serve();
  // Ends Serve; safe from any thread, also before Serve starts.
  void Stop();

  // Commands accepted so far.
  uint64_t accepted() const { return accepted_.load(); }

 private:
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  void handleCommand(const httplib::Request& req, httplib::Response& res);
  void handleGroups(const httplib::Request& req, httplib::Response& res);
  bool injectFailure();

  StandinOptions opts_;
  std::FILE* out_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<httplib::Server> server_;
  std::mutex mu_;  // guards out_, file_ writes and rng_
  std::mt19937_64 rng_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> posts_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<int64_t> blockIds_{0};
};

}  // namespace velmora::tools
