// A small bounded pool of PostgreSQL connections, internal to the store.
//
// What it guarantees:
// - At most `max_conns` connections exist at once. They are made lazily, when
//   a call finds no idle connection and the limit is not reached; a call that
//   finds the limit reached waits for a connection to come back (or for its
//   stop request, or for Close).
// - Each call has a connection to itself for the whole of its work, so a
//   transaction never interleaves with another call's statements.
// - A connection that broke (server restart, network failure), or whose
//   statement was interrupted by a stop request, is closed instead of coming
//   back. An idle connection whose socket shows the server has gone (closed,
//   or a pending termination notice) is discarded when it is taken, so after
//   a server restart the next call runs on a fresh connection.
// - A stop request interrupts the statement in flight: the socket is shut
//   down at once, so the caller never waits on a hung server, and a cancel
//   request is sent to the server so the statement stops there too. Connecting
//   also wakes on the stop request, and gives up after the DSN's
//   connect_timeout (10 seconds when the DSN sets none).
// - No error text holds the DSN's password: the password is cut out of every
//   message, and DSN syntax errors show no part of the DSN.
//
// Thread-safe: Run and Close may be called from any number of threads.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/errors.h"

#include <pqxx/connection_base>

namespace velmora::store {

class Pool {
 public:
  // Checks the DSN (key=value or postgresql:// URI form); connects nothing.
  // max_conns <= 0 picks max(4, number of processors). on_connect runs once
  // on every new connection (e.g. to define prepared statements). Fails with
  // the client's parse error, the DSN's own text cut out of it.
  using SetupFunc = std::function<void(pqxx::connection_base&)>;
  static Result<std::unique_ptr<Pool>> Create(std::string_view dsn, int max_conns,
                                              SetupFunc on_connect = nullptr);
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn(pqxx::connection_base&) on a connection of its own and gives fn's
  // Result. A library exception escaping fn becomes an error (see Translate).
  template <class F>
  auto Run(std::stop_token stop, F&& fn) -> std::invoke_result_t<F, pqxx::connection_base&>;

  // The error for a library exception: the cancellation error when stop was
  // requested, otherwise the client's text on one line with any SQLSTATE and
  // without the password.
  Error Translate(const std::exception& e, const std::stop_token& stop) const;

  // Closes the idle connections now and the busy ones as they come back;
  // wakes waiting calls, which fail with kClosed. Idempotent.
  void Close();

 private:
  class Conn;
  // Takes a connection for one call and gives it back on destruction.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn);
    Lease(Lease&& other) noexcept;
    ~Lease();
    pqxx::connection_base& Db();
    // Interrupts the statement in flight; safe from any thread.
    void Interrupt() noexcept;

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  Pool(std::string conninfo, std::string password, int max_conns, int connect_timeout_s,
       SetupFunc on_connect);
  Result<Lease> acquire(const std::stop_token& stop);
  Result<std::unique_ptr<Conn>> connect(const std::stop_token& stop) const;
  void giveBack(std::unique_ptr<Conn> conn);
  std::string redact(std::string text) const;

  const std::string conninfo_;
  const std::string password_;
  const int maxConns_;
  const int connectTimeoutS_;
  const SetupFunc onConnect_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_; idle and leased
  bool closed_ = false;                      // guarded by mu_
};

template <class F>
auto Pool::Run(std::stop_token stop, F&& fn) -> std::invoke_result_t<F, pqxx::connection_base&> {
  if (stop.stop_requested()) return Fail(kCanceled);
  ASSIGN_OR_RETURN(Lease lease, acquire(stop));
  // Declared after the lease: destroyed first, and its destructor waits for
  // a running Interrupt before the connection goes back.
  std::stop_callback interrupt(stop, [&lease]() noexcept { lease.Interrupt(); });
  try {
    return std::forward<F>(fn)(lease.Db());
  } catch (const std::exception& e) {
    return Fail(Translate(e, stop));
  }
}

}  // namespace velmora::store
