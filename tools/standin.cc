#include "standin.h"

#include <sys/socket.h>

#include <cerrno>

#include <httplib.h>

#include "base/errno_text.h"
#include "base/signal_watcher.h"
#include "flags.h"

// cpp-httplib comes as a shared library built without ThreadSanitizer: its
// listening socket is an atomic that ThreadSanitizer cannot see there, so
// Stop from the signal thread closing it while Serve's thread made it is
// reported as a race. Under ThreadSanitizer, reports with a frame inside that
// library are suppressed (as in the HTTP tests); races in our code still show.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}

namespace velmora::tools {

// The seed is read from opts_ and not from the moved-from parameter. A fixed seed repeats the same
// sequence of random draws from run to run.
Standin::Standin(StandinOptions opts, std::FILE* out)
    : opts_(std::move(opts)),
      out_(out),
      server_(std::make_unique<httplib::Server>()),
      rng_(opts_.seed) {
  // Limits how long a client that stalls in mid-request can occupy a server thread: five seconds.
  server_->set_read_timeout(5, 0);
  // cpp-httplib's default also sets SO_REUSEPORT, which lets a second process
  // listen on a port already in use and take part of the requests; a busy port
  // must fail the bind instead.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

Standin::~Standin() {
  Stop();
  if (file_ != nullptr) std::fclose(file_);
}

// Opens the lines file before taking the port, so a bad path fails without a listening socket.
// Returns the real port, which for port 0 is the one the system chose. An already open file is
// kept if Bind is called again.
Result<int> Standin::Bind() {
  auto hp = ParseEndpoint(opts_.listen);
  if (!hp) return Fail(Error::Wrap("listen", hp.error()));
  if (!opts_.linesFile.empty() && file_ == nullptr) {
    file_ = std::fopen(opts_.linesFile.c_str(), "a");
    if (file_ == nullptr) return Failf("open {}: {}", opts_.linesFile, ErrnoText(errno));
  }
  int port = hp->port;
  if (port == 0) {
    port = server_->bind_to_any_port(hp->host);
    if (port < 0) return Failf("listen {}: cannot bind", opts_.listen);
  } else if (!server_->bind_to_port(hp->host, port)) {
    return Failf("listen {}: cannot bind", opts_.listen);
  }
  return port;
}

Status Standin::Serve() {
  // A Stop that came before Serve is remembered in the flag, so Serve returns success without
  // starting to listen.
  if (stopped_.load()) return {};
  if (!server_->listen_after_bind()) return Failf("serve: server failed");
  return {};
}

void Standin::Stop() {
  stopped_.store(true);
  server_->stop();
}

// An empty token lets each request through. On a mismatch the 401 is already written here, so a
// caller has only to return.
bool Standin::authorized(const httplib::Request& req, httplib::Response& res) const {
  if (opts_.token.empty() || req.get_header_value("Authorization") == "Bearer " + opts_.token) {
    return true;
  }
  log::Warn("request refused: bad token", {{"method", req.method}, {"path", req.path}});
  ReplyJSON(res, 401, R"({"error":"unauthorized"})");
  return false;
}

bool Standin::injectFailure() {
  // The increment gives each request its own number. With failFirst at 2, requests 1 and 2 fail
  // and the third moves on to the percentage.
  uint64_t n = ++requests_;
  if (n <= opts_.failFirst) return true;
  if (opts_.failPercent == 0) return false;
  std::lock_guard lock(mu_);
  // At 30 percent, remainders 0 to 29 fail and 30 to 99 pass. The generator changes state with
  // each draw, hence the lock.
  return rng_() % 100 < opts_.failPercent;
}

void Standin::emit(std::string_view text) {
  std::string line(text);
  line += '\n';
  {
    // One lock covers both streams, so lines from different threads stay whole and appear in the
    // same order in each. Flushing at once lets a reader see a line before the reply goes out.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    if (file_ != nullptr) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
    }
  }
  ++accepted_;
}

void ReplyJSON(httplib::Response& res, int status, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), "application/json");
}

std::vector<Flag> StandinFlags(StandinOptions& o, std::string_view listenHelp,
                               std::string_view fileFlag, std::string_view fileHelp) {
  auto text = [](std::string* dst) {
    // Captures the destination pointer by value, as the enclosing helper is gone by the time the
    // flag is parsed. The options object itself must still be alive then.
    return [dst](std::string_view v) -> Status {
      *dst = v;
      return {};
    };
  };
  return {
      {"listen", "host:port", listenHelp,
       [&o](std::string_view v) -> Status {
         // Checked here to report a bad address as a flag error; the text is stored as given and
         // parsed again in Bind.
         RETURN_IF_ERROR(ParseEndpoint(v));
         o.listen = v;
         return {};
       }},
      {"token", "text", "bearer token to require (default: none asked for)", text(&o.token)},
      {fileFlag, "path", fileHelp, text(&o.linesFile)},
      {"fail-first", "n", "answer the first n requests with 503",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.failFirst, ParseUint(v, 0, UINT64_MAX));
         return {};
       }},
      {"fail-percent", "p", "then answer p% of the requests with 503",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.failPercent, ParseUint(v, 0, 100));
         return {};
       }},
      {"seed", "n", "random seed for -fail-percent (default 1)",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.seed, ParseUint(v, 0, UINT64_MAX));
         return {};
       }},
  };
}

int ServeStandin(Standin& standin, std::string_view name, log::Attrs extra) {
  // Set up before Bind, so a stop requested during start-up is recorded and makes Serve return at
  // once.
  SignalWatcher signals([&standin](int) { standin.Stop(); });
  auto port = standin.Bind();
  if (!port) {
    log::Error(name, {log::Err(port.error())});
    return 1;
  }
  // Dereferenced without a check because Bind has already parsed the same text successfully.
  auto host = ParseEndpoint(standin.options().listen)->host;
  // A host containing a colon is an IPv6 address and needs brackets to set it apart from the port,
  // as in [::1]:8090. Of the token, only whether one is set is logged.
  log::Attrs attrs = {
      {"addr", host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, *port)
                                                   : fmt::format("{}:{}", host, *port)},
      {"token", !standin.options().token.empty()}};
  for (auto& a : extra) attrs.push_back(std::move(a));
  log::Info(fmt::format("{} listening", name), attrs);
  if (auto st = standin.Serve(); !st) {
    log::Error(name, {log::Err(st.error())});
    return 1;
  }
  log::Info(fmt::format("{} stopped", name), {{"accepted", standin.accepted()}});
  return 0;
}

// Returns an exit status, or -1 when the program should go on. Bad flags give 2 with a message on
// standard error; a request for help prints the usage on standard output and gives 0.
int ParseStandinArgs(std::string_view program, std::span<const Flag> flags,
                     std::span<const std::string_view> args, const std::string& usage) {
  auto help = ParseToolFlags(flags, args);
  if (!help) {
    std::fprintf(stderr, "%.*s: %s\n(-h for help)\n", static_cast<int>(program.size()),
                 program.data(), help.error().Message().c_str());
    return 2;
  }
  if (*help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  return -1;
}

}  // namespace velmora::tools
