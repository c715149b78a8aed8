#include "store/pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <libpq-fe.h>
#include <pqxx/basic_connection>
#include <pqxx/connectionpolicy>
#include <pqxx/except>

namespace velmora::store {
namespace pool_internal {

// The adopted connection handed to pqxx while one is being constructed (see
// AdoptPolicy). Set and cleared on the constructing thread only.
thread_local PGconn* t_adopt = nullptr;

// A pqxx connection policy that takes over a connection already made by
// Pool::connect (so connecting can wake on a stop request) and refuses to
// reconnect by itself: a broken connection stays broken and the pool
// replaces it.
class AdoptPolicy : public pqxx::connectionpolicy {
 public:
  explicit AdoptPolicy(const std::string& opts) : pqxx::connectionpolicy(opts) {}
  handle do_startconnect(handle orig) override {
    if (orig != nullptr) return orig;
    handle h = std::exchange(t_adopt, nullptr);
    if (h == nullptr) throw pqxx::broken_connection{"connection lost"};
    return h;
  }
};
using AdoptedConnection = pqxx::basic_connection_base<AdoptPolicy>;

}  // namespace pool_internal
namespace {

// One line of text: runs of white space (line breaks included) become one
// space, and the ends are trimmed.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// libpq's DSN syntax errors quote pieces of the DSN, which may be the
// password: every quoted piece but the syntax characters is cut out.
std::string hideQuotedParts(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('"', i);
    const size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    out.append(text.substr(i, open - i + 1));
    out.append(inner == "=" || inner == "]" ? inner : "...");
    out.push_back('"');
    i = close + 1;
  }
  return out;
}

// A conninfo value in single quotes with backslash escapes.
std::string quoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

using pool_internal::AdoptedConnection;
using pool_internal::t_adopt;

// One pooled connection with what a stop request needs to interrupt it.
class Pool::Conn {
 public:
  Conn(std::unique_ptr<AdoptedConnection> db, PGcancel* cancel, int sock)
      : db_(std::move(db)), cancel_(cancel, &PQfreeCancel), sock_(sock) {}

  pqxx::connection_base& Db() { return *db_; }

  // Shuts the socket down at once (the blocked call returns with a broken
  // connection) and asks the server to stop the statement. The cancel
  // request waits for the server to answer, so it runs on a thread of its
  // own: a stop never waits on an unresponsive server.
  void Interrupt() noexcept {
    interrupted_.store(true);
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
    try {
      std::thread([cancel = cancel_]() noexcept {
        char buf[256];
        PQcancel(cancel.get(), buf, sizeof buf);
      }).detach();
    } catch (...) {
      // No thread: the server notices the closed socket when it next writes.
    }
  }

  // False once the connection broke or was interrupted.
  bool Reusable() const { return !interrupted_.load() && db_->is_open(); }

  // False when the server closed an idle connection or sent it anything
  // (an idle connection only ever receives a termination notice).
  bool LooksAlive() const {
    if (!Reusable()) return false;
    pollfd p{.fd = db_->sock(), .events = POLLIN, .revents = 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
  }

 private:
  std::unique_ptr<AdoptedConnection> db_;
  std::shared_ptr<PGcancel> cancel_;
  int sock_;
  std::atomic<bool> interrupted_{false};
};

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
Pool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
Pool::Lease::~Lease() {
  if (conn_) pool_->giveBack(std::move(conn_));
}
pqxx::connection_base& Pool::Lease::Db() { return conn_->Db(); }
void Pool::Lease::Interrupt() noexcept { conn_->Interrupt(); }

Result<std::unique_ptr<Pool>> Pool::Create(std::string_view dsn, int max_conns,
                                           SetupFunc on_connect) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (opts == nullptr) {
    std::string text = err != nullptr ? hideQuotedParts(oneLine(err)) : "out of memory";
    PQfreemem(err);
    return Failf("cannot parse dsn: {}", text);
  }
  std::string conninfo, password;
  int connect_timeout_s = 10;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword, val = o->val;
    if (key == "password") password = val;
    if (key == "connect_timeout") {
      // libpq's reading: a number, at least 2 seconds; 0 or less waits forever.
      connect_timeout_s = std::atoi(o->val);
      if (connect_timeout_s > 0) connect_timeout_s = std::max(connect_timeout_s, 2);
    }
    if (!conninfo.empty()) conninfo.push_back(' ');
    conninfo.append(key).append("=").append(quoteValue(val));
  }
  PQconninfoFree(opts);
  if (max_conns <= 0)
    max_conns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  return std::unique_ptr<Pool>(new Pool(std::move(conninfo), std::move(password), max_conns,
                                        connect_timeout_s, std::move(on_connect)));
}

Pool::Pool(std::string conninfo, std::string password, int max_conns, int connect_timeout_s,
           SetupFunc on_connect)
    : conninfo_(std::move(conninfo)),
      password_(std::move(password)),
      maxConns_(max_conns),
      connectTimeoutS_(connect_timeout_s),
      onConnect_(std::move(on_connect)) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
  // The connections close here, outside the lock.
}

Result<Pool::Lease> Pool::acquire(const std::stop_token& stop) {
  std::vector<std::unique_ptr<Conn>> dead;  // closed outside the lock
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(kClosed);
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        if (c->LooksAlive()) return Lease(this, std::move(c));
        dead.push_back(std::move(c));
        --open_;
      }
      if (open_ < maxConns_) break;
      if (!cv_.wait(lock, stop, [&] { return closed_ || !idle_.empty() || open_ < maxConns_; })) {
        return Fail(kCanceled);
      }
    }
    ++open_;  // reserved for the connection made below
  }
  dead.clear();
  Result<std::unique_ptr<Conn>> c = connect(stop);
  if (!c.has_value()) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
    return Fail(std::move(c).error());
  }
  return Lease(this, std::move(c).value());
}

void Pool::giveBack(std::unique_ptr<Conn> conn) {
  const bool keep = conn->Reusable();
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  // A connection not kept closes here, outside the lock.
}

Result<std::unique_ptr<Pool::Conn>> Pool::connect(const std::stop_token& stop) const {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(PQconnectStart(conninfo_.c_str()), &PQfinish);
  if (pg == nullptr) return Failf("out of memory");
  const auto deadline = Clock::now() + std::chrono::seconds(connectTimeoutS_);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (PQstatus(pg.get()) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
         st != PGRES_POLLING_FAILED) {
    // Short waits, so a stop request is seen within 50 ms.
    pollfd p{.fd = PQsocket(pg.get()),
             .events = static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT),
             .revents = 0};
    const int ready = ::poll(&p, 1, 50);
    if (stop.stop_requested()) return Fail(kCanceled);
    if (connectTimeoutS_ > 0 && Clock::now() >= deadline) return Failf("timeout expired");
    if (ready != 0 || p.fd < 0) st = PQconnectPoll(pg.get());
  }
  if (PQstatus(pg.get()) != CONNECTION_OK) {
    return Fail(Error(redact(oneLine(PQerrorMessage(pg.get())))));
  }
  PGcancel* cancel = PQgetCancel(pg.get());
  if (cancel == nullptr) return Failf("out of memory");
  const int sock = PQsocket(pg.get());
  try {
    t_adopt = pg.release();
    auto db = std::make_unique<AdoptedConnection>("");
    t_adopt = nullptr;
    auto conn = std::make_unique<Conn>(std::move(db), cancel, sock);
    cancel = nullptr;  // owned by conn
    if (onConnect_) onConnect_(conn->Db());
    return conn;
  } catch (const std::exception& e) {
    if (t_adopt != nullptr) PQfinish(std::exchange(t_adopt, nullptr));
    if (cancel != nullptr) PQfreeCancel(cancel);
    return Fail(Translate(e, stop));
  }
}

Error Pool::Translate(const std::exception& e, const std::stop_token& stop) const {
  if (stop.stop_requested()) return Error(kCanceled);
  std::string text = oneLine(e.what());
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
      sql != nullptr && !sql->sqlstate().empty()) {
    text += " (SQLSTATE " + sql->sqlstate() + ")";
  }
  if (text.empty()) text = "database error";
  return Error(redact(std::move(text)));
}

std::string Pool::redact(std::string text) const {
  // Short passwords would cut ordinary words; libpq never quotes a password
  // outside DSN syntax errors, which are handled apart.
  if (password_.size() < 4) return text;
  for (size_t at = text.find(password_); at != std::string::npos;
       at = text.find(password_, at + 3)) {
    text.replace(at, password_.size(), "xxx");
  }
  return text;
}

}  // namespace velmora::store
