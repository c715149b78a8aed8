// The store shared by many threads, a server restart under a live store, and
// stop requests while a statement, a connection or a free connection is
// awaited.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing/pg_cluster.h"
#include "store/testing/store_env.h"

// libpqxx 6.4 never frees libpq's result of a statement whose connection
// breaks under it (about 2 KiB), which is how a stop interrupts a statement.
// That happens once per interrupted statement, in the library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:pqxx::connection_base::exec_prepared\n";
}

namespace velmora::store {
namespace {

using namespace std::chrono_literals;
using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryOne;

const Time kT0 = Time(std::chrono::hours(475000));

TEST(StorePool, ManyThreadsShareOneStore) {
  const std::string dsn = FreshDatabase();
  auto store = Store::Open({}, dsn, {.MaxConns = 3});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& st = **store;

  constexpr int kThreads = 8, kRounds = 20;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto fail = [&](const Error& e) {
          ADD_FAILURE() << e.Message();
          ++failures;
        };
        for (int i = 0; i < kRounds; ++i) {
          AttackRow row{.TargetKey = fmt::format("10.{}.0.{}", t, i),
                        .Class = "volumetric-bps",
                        .State = "detected",
                        .StartedAt = kT0,
                        .LastActive = kT0};
          auto ids = st.InsertAttack({}, row);
          if (!ids.has_value()) return fail(ids.error());
          row.ID = ids->AttackID;
          row.State = "ongoing";
          if (auto s = st.UpdateAttack({}, row); !s.has_value()) return fail(s.error());
          auto m = st.InsertMitigation({}, ids->AttackID, "flowspec-discard", "proposed", "auto",
                                       "{}", "{}");
          if (!m.has_value()) return fail(m.error());
          if (auto s = st.SetMitigationState({}, *m, "active", "", kT0); !s.has_value()) {
            return fail(s.error());
          }
          // Every thread adds to the same bin.
          if (auto s = st.UpsertBaselineBin({}, "shared", kT0, 10, 1, t, i); !s.has_value()) {
            return fail(s.error());
          }
          const BaselineRow bins[] = {{"batch", kT0, 1, 1, 0, 0}, {"batch", kT0, 1, 1, 0, 0}};
          if (auto s = st.UpsertBaselineBins({}, bins); !s.has_value()) return fail(s.error());
          if (auto live = st.LiveMitigations({}); !live.has_value()) return fail(live.error());
        }
      });
    }
  }
  ASSERT_EQ(failures.load(), 0);
  const int n = kThreads * kRounds;
  EXPECT_EQ(QueryOne(dsn, "SELECT count(*) FROM attack WHERE state = 'ongoing'"),
            std::to_string(n));
  EXPECT_EQ(
      QueryOne(dsn,
               "SELECT count(*) FROM mitigation WHERE engaged_at = to_timestamp(475000 * 3600)"),
      std::to_string(n));
  EXPECT_EQ(QueryOne(dsn,
                     "SELECT concat_ws('|', bytes, pkts, max_bps, max_pps) FROM baseline_bin"
                     " WHERE target_key = 'shared'"),
            fmt::format("{}|{}|{}|{}", 10 * n, n, kThreads - 1, kRounds - 1));
  EXPECT_EQ(QueryOne(dsn, "SELECT bytes FROM baseline_bin WHERE target_key = 'batch'"),
            std::to_string(2 * n));
  // The pool never went past its limit.
  EXPECT_LE(std::stoi(QueryOne(
                dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()")),
            3 + 1);
}

TEST(StorePool, ServerRestartUnderALiveStore) {
  // A server of its own: this test stops it.
  auto pg = testing::PgCluster::Start();
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  auto store = Store::Open({}, (*pg)->Dsn(), {.MaxConns = 2});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  ASSERT_TRUE((*store)->UpsertBaselineBin({}, "k", kT0, 1, 1, 1, 1).has_value());

  ASSERT_TRUE((*pg)->Stop().has_value());
  auto down = (*store)->UpsertBaselineBin({}, "k", kT0, 1, 1, 1, 1);
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(down.error().Message().empty());

  ASSERT_TRUE((*pg)->Restart().has_value());
  // Both pooled connections died with the server: each call gets a fresh one.
  for (int i = 0; i < 3; ++i) {
    auto st = (*store)->UpsertBaselineBin({}, "k", kT0, 1, 1, 1, 1);
    ASSERT_TRUE(st.has_value()) << "call " << i << ": " << st.error().Message();
  }
  EXPECT_EQ(QueryOne((*pg)->Dsn(), "SELECT bytes FROM baseline_bin"), "4");
}

// Makes every baseline insert sleep for a minute on the server.
void slowBaselineInserts(const std::string& dsn) {
  ExecSql(dsn,
          "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS"
          " $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$;"
          "CREATE TRIGGER slow BEFORE INSERT ON baseline_bin FOR EACH ROW EXECUTE FUNCTION slow()");
}

// How many statements of this database sleep on the server, once that count
// is want or after ten seconds.
std::string sleepersOnceAt(const std::string& dsn, std::string_view want) {
  const char* sql =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'"
      " AND datname = current_database()";
  std::string got = QueryOne(dsn, sql);
  for (int i = 0; i < 200 && got != want; ++i) {
    std::this_thread::sleep_for(50ms);
    got = QueryOne(dsn, sql);
  }
  return got;
}

TEST(StorePool, StopInterruptsASlowStatement) {
  const std::string dsn = FreshDatabase();
  auto store = Store::Open({}, dsn, {.MaxConns = 1});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  slowBaselineInserts(dsn);

  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    return (*store)->UpsertBaselineBin(stop.get_token(), "k", kT0, 1, 1, 1, 1);
  });
  ASSERT_EQ(sleepersOnceAt(dsn, "1"), "1");
  stop.request_stop();
  // Far less than the minute the statement would take.
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  Status st = call.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled)) << st.error().Message();

  // The server stops the statement too, and the store carries on.
  EXPECT_EQ(sleepersOnceAt(dsn, "0"), "0");
  ExecSql(dsn, "DROP TRIGGER slow ON baseline_bin");
  EXPECT_EQ(QueryOne(dsn, "SELECT count(*) FROM baseline_bin"), "0");
  auto after = (*store)->UpsertBaselineBin({}, "k", kT0, 1, 1, 1, 1);
  EXPECT_TRUE(after.has_value()) << after.error().Message();
}

TEST(StorePool, StopOrCloseWhileWaitingForAConnection) {
  const std::string dsn = FreshDatabase();
  auto store = Store::Open({}, dsn, {.MaxConns = 1});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  slowBaselineInserts(dsn);

  std::stop_source busy_stop;
  auto busy = std::async(std::launch::async, [&] {
    return (*store)->UpsertBaselineBin(busy_stop.get_token(), "k", kT0, 1, 1, 1, 1);
  });
  std::this_thread::sleep_for(300ms);

  // The only connection is busy: this call waits for it, until its stop.
  std::stop_source waiter_stop;
  auto waiter = std::async(std::launch::async,
                           [&] { return (*store)->LoadOpenAttacks(waiter_stop.get_token()); });
  std::this_thread::sleep_for(200ms);
  waiter_stop.request_stop();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  auto w = waiter.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(kCanceled)) << w.error().Message();

  // Close wakes waiters too.
  auto closer = std::async(std::launch::async, [&] { return (*store)->LoadOpenAttacks({}); });
  std::this_thread::sleep_for(200ms);
  (*store)->Close();
  ASSERT_EQ(closer.wait_for(20s), std::future_status::ready);
  auto c = closer.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(kClosed)) << c.error().Message();

  busy_stop.request_stop();
  EXPECT_TRUE(busy.get().error().Is(kCanceled));
}

// A peer that takes TCP connections and never answers: a hung server.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent server";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StorePool, ConnectingToAHungServer) {
  SilentServer hung;
  const std::string dsn = fmt::format(
      "host=127.0.0.1 port={} user=velmora dbname=velmora sslmode=disable", hung.Port());

  std::stop_source stop;
  auto open = std::async(std::launch::async, [&] { return Store::Open(stop.get_token(), dsn); });
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
  auto st = open.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled)) << st.error().Message();

  auto timed = Store::Open({}, dsn + " connect_timeout=2");
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().Message(), "timeout expired");
}

}  // namespace
}  // namespace velmora::store
