// What the service stand-ins share: an HTTP server on cpp-httplib's thread
// pool with a 5 s read limit, an optional bearer token, one compact JSON line
// per accepted request on `out` (and appended to a file when asked), and
// failure injection (the first n requests, then a share of the rest, answered
// 503 {"error":"injected failure"}).
//
// A stand-in derives from Standin and adds its routes in its constructor
// through server(), guarding each with authorized(), deciding failures with
// injectFailure() and printing with emit(). ServeStandin runs a program's
// whole life: bind, log the address, serve until SIGINT or SIGTERM.
//
// Bind, Serve and Stop may be called from different threads; emit serialises
// output lines, which never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace velmora::tools {

struct StandinOptions {
  std::string listen = "127.0.0.1:8080";
  std::string token;      // empty: no token is asked for
  std::string linesFile;  // empty: the lines go to `out` only
  uint64_t failFirst = 0;
  uint32_t failPercent = 0;  // 0..100
  uint64_t seed = 1;         // for failPercent
};

class Standin {
 public:
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
  virtual ~Standin();

  // Opens the lines file and binds the listening socket. Gives the bound port
  // (the chosen one when the listen port is 0). Errors: "listen: want
  // host:port", "open %s: <system text>", "listen %s: cannot bind".
  Result<int> Bind();
  // Serves until Stop. Error: "serve: server failed" when the server could not run.
  Status Serve();
  // Ends Serve; safe from any thread, also before Serve starts.
  void Stop();

  // Requests accepted (and printed) so far.
  uint64_t accepted() const { return accepted_.load(); }
  const StandinOptions& options() const { return opts_; }

 protected:
  // out receives the lines and must outlive the stand-in.
  Standin(StandinOptions opts, std::FILE* out);

  httplib::Server& server() { return *server_; }

  // True when the request carries "Bearer <token>" (or no token is asked
  // for); otherwise answers 401 {"error":"unauthorized"} with a WARN line.
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  // Counts one request and tells whether it is to be answered 503.
  bool injectFailure();
  // Prints line (a newline is added) on `out` and to the lines file, and
  // counts it as accepted.
  void emit(std::string_view line);

 private:
  StandinOptions opts_;
  std::FILE* out_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<httplib::Server> server_;
  std::mutex mu_;  // guards out_, file_ writes and rng_
  std::mt19937_64 rng_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> accepted_{0};
};

// Sets a JSON body and status.
void ReplyJSON(httplib::Response& res, int status, std::string_view body);

// The options every stand-in has: -listen (described by listenHelp), -token,
// -<fileFlag> (the lines file, described by fileHelp), -fail-first,
// -fail-percent, -seed. The texts must outlive the flags.
std::vector<Flag> StandinFlags(StandinOptions& o, std::string_view listenHelp,
                               std::string_view fileFlag, std::string_view fileHelp);

// A stand-in program's life after its options were parsed: binds (error:
// "<name>" logged with err, status 1), logs "<name> listening" with addr and
// the extra attributes, serves until SIGINT or SIGTERM, logs "<name>
// stopped" with accepted. Gives the exit status.
int ServeStandin(Standin& standin, std::string_view name, log::Attrs extra);

// The common main: parses args (without the program name) into opts and the
// program's own flags; on -h prints usage on standard output and gives 0, on a
// mistake prints "<program>: <problem>" on standard error and gives 2; else -1
// (go on).
int ParseStandinArgs(std::string_view program, std::span<const Flag> flags,
                     std::span<const std::string_view> args, const std::string& usage);

}  // namespace velmora::tools
