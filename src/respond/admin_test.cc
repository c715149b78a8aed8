/*
 * Exercises the admin API's mitigation routes over HTTP, with a real server on loopback and a fake
 * Approvals behind it. A test builds an Admin, optionally with its own rows, sends requests
 * through its client, and checks status, headers and body; it then reads the fake's recorded calls
 * to see what got past authentication and parsing. TokenMatches is tested directly. Cases in a
 * table get a fresh server where a request could change the rows or where calls are counted. Body
 * limits and slow headers are driven through a raw socket, and the last test runs sixteen clients
 * at once.
 */
#include "respond/admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/testing/http_test_server.h"  // ThreadSanitizer suppressions for cpp-httplib
#include "base/testing/scoped_tz.h"
#include "http/server.h"
#include "http/testing/raw_conn.h"
#include "respond/testing/fake_approvals.h"

namespace velmora::respond {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using http::testing::dial;
using http::testing::readUntilClosed;
using http::testing::sendAll;
using std::chrono::milliseconds;
using testing::FakeApprovals;

constexpr const char* kToken = "s3cret";
constexpr const char* kText = "text/plain; charset=utf-8";

// The admin API on a real server on a loopback port.
struct Admin {
  // The fake takes the rows first, then the server starts with a router that refers to the fake,
  // then the client connects to the port the system chose. AdminServerOptions is used as it
  // stands, so the tests run under the API's own thread and connection limits.
  explicit Admin(std::string token, std::vector<store::MitigationRow> rows = testing::SampleRows())
      : fake(std::move(rows)),
        server(http::Server::Start("127.0.0.1:0", NewAdmin(std::move(token), fake),
                                   AdminServerOptions())
                   .value()),
        client("127.0.0.1", server->Port()) {
    client.set_read_timeout(10, 0);
  }

  // The default credential repeats kToken, so a test that configures another token must pass its
  // own. An empty auth sends no Authorization header.
  httplib::Result Get(const std::string& path, const std::string& auth = "Bearer s3cret") {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    return client.Get(path, h);
  }
  httplib::Result Post(const std::string& path, const std::string& body = "",
                       const std::string& auth = "Bearer s3cret") {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    return client.Post(path, h, body, "application/json");
  }

  // Declared before the server because the router keeps a reference to it: members are destroyed
  // in reverse order, so the fake outlives the server.
  FakeApprovals fake;
  std::unique_ptr<http::Server> server;
  httplib::Client client;
};

TEST(AdminToken, MatchesExactlyTheConfiguredToken) {
  struct Row {
    std::string presented, token;
    bool want;
  };
  // Each row isolates one way to differ. "s3crets3cret" matches the token byte for byte when the
  // token is repeated, as i % 6 does, so the length difference alone refuses it. The empty tokens
  // must be refused before the loop, where the modulo would divide by zero. The row with a zero
  // byte gives its length explicitly, since a std::string built from the literal alone would stop
  // after "s3c".
  const Row rows[] = {
      {"s3cret", "s3cret", true},
      {"s3cre", "s3cret", false},
      {"s3crett", "s3cret", false},
      {"s3cres", "s3cret", false},
      {"", "s3cret", false},
      {"", "", false},
      {"anything", "", false},
      {"s3crets3cret", "s3cret", false},
      {std::string("s3c\0et", 6), "s3cret", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.presented + " vs " + r.token);
    EXPECT_EQ(TokenMatches(r.presented, r.token), r.want);
  }
}

TEST(Admin, RefusesRequestsWithoutTheToken) {
  struct Row {
    std::string name;
    std::string configured;
    std::string auth;  // "" sends no Authorization header
    int want;
  };
  // The prefix match is exact, including case and the space. "bearer s3cret" and "Bearers3cret"
  // therefore keep their scheme and are compared whole, while the token sent alone has nothing to
  // strip and is accepted.
  const Row rows[] = {
      {"no header", kToken, "", 401},
      {"wrong token", kToken, "Bearer nope", 401},
      {"token with a longer tail", kToken, "Bearer s3cret2", 401},
      {"other scheme", kToken, "Basic s3cret", 401},
      {"lower-case scheme", kToken, "bearer s3cret", 401},
      {"scheme without a space", kToken, "Bearers3cret", 401},
      {"empty bearer", kToken, "Bearer ", 401},
      {"no token configured, empty bearer", "", "Bearer ", 401},
      {"no token configured, any token", "", "Bearer s3cret", 401},
      {"token alone, without the scheme", kToken, "s3cret", 200},
      {"bearer token", kToken, "Bearer s3cret", 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new server for each row, so that the call list starts empty and mitigation 7 is still
    // proposed when it is approved.
    Admin a(r.configured);
    auto list = a.Get("/v0/mitigations", r.auth);
    auto approve = a.Post("/v0/mitigations/7/approve", "", r.auth);
    // The id is malformed on purpose. With a good token it gives 400, so a 401 without one shows
    // that the token is checked before the id is parsed.
    auto reject = a.Post("/v0/mitigations/not-a-number/reject", "", r.auth);
    ASSERT_TRUE(list && approve && reject);
    EXPECT_EQ(list->status, r.want);
    if (r.want == 401) {
      for (const auto* res : {&list.value(), &approve.value(), &reject.value()}) {
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(res->body, "unauthorized\n");
        EXPECT_EQ(res->get_header_value("Content-Type"), kText);
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
      }
      // Nothing behind the routes was called, not even the id parsed.
      EXPECT_THAT(a.fake.Calls(), IsEmpty());
    } else {
      EXPECT_EQ(approve->status, 200);
      EXPECT_EQ(reject->status, 400);
    }
  }
}

TEST(Admin, UnknownPathsAndMethodsAreAnsweredWithoutAuthentication) {
  Admin a(kToken);
  struct Row {
    std::string method, path;
    int want;
    std::string allow;
  };
  // A 405 names in Allow the method that the path does have. A trailing slash, a missing action
  // and an unknown action are different paths, hence 404.
  const Row rows[] = {
      {"PUT", "/v0/mitigations", 405, "GET"},
      {"DELETE", "/v0/mitigations/7/approve", 405, "POST"},
      {"GET", "/v0/mitigations/7/reject", 405, "POST"},
      {"GET", "/v0/mitigations/", 404, ""},
      {"POST", "/v0/mitigations/7", 404, ""},
      {"POST", "/v0/mitigations/7/withdraw", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/metrics", 404, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path);
    // A hand-built request lets the table choose the method freely and carries no credentials.
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;  // no Authorization header
    auto res = a.client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.want);
    EXPECT_EQ(res->get_header_value("Allow"), r.allow);
  }
  EXPECT_THAT(a.fake.Calls(), IsEmpty());
}

TEST(Admin, ListsTheLiveMitigationsWithTheirMatchAndActionAsJSON) {
  testtz::ScopedTZ tz("UTC0");
  Admin a(kToken);
  auto res = a.Get("/v0/mitigations");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // The whole body is compared, which fixes the member order. The spaces inside match and action
  // survive because stored JSON is embedded as it is, not parsed and rewritten. Row 6 has a note
  // and an engaged_at; row 7 has neither, and those members are left out rather than written as
  // null. Fractions of a second lose their trailing zeros.
  EXPECT_EQ(res->body,
            R"({"mitigations":[)"
            R"({"id":6,"attack_id":3,"target_key":"asset:web","class":"syn-flood",)"
            R"("attack_state":"ongoing","rung":"flowspec","state":"active","gate":"auto",)"
            R"("match":{"proto": 6, "tcp_flags": 2, "dst_prefix": "203.0.113.7/32"},)"
            R"("action":{"discard": true},"note":"seen by \"ops\"",)"
            R"("created_at":"2024-06-01T12:10:00Z","engaged_at":"2024-06-01T12:10:00.000001Z",)"
            R"("does":"flowspec does something","announces":{"id":"6"}},)"
            R"({"id":7,"attack_id":3,"target_key":"asset:web","class":"syn-flood",)"
            R"("attack_state":"ongoing","rung":"rtbh","state":"proposed","gate":"approve",)"
            R"("match":{"dst_prefix": "203.0.113.7/32"},"action":{},)"
            R"("created_at":"2024-06-01T12:10:10.12Z",)"
            R"("does":"rtbh does something","announces":{"id":"7"}}]})"
            "\n");
  ASSERT_EQ(a.fake.Calls().size(), 1u);
  // A request without a state reaches Approvals as an empty filter.
  EXPECT_EQ(a.fake.Calls()[0].arg, "");
}

TEST(Admin, ARungThatAnnouncesNothingListsAnnouncesNull) {
  testtz::ScopedTZ tz("UTC0");
  store::MitigationRow row = testing::SampleRows()[2];
  // For this rung the fake leaves the announced entry empty, which the reply writes as null
  // instead of dropping the member.
  row.Rung = "bng-acl";
  Admin a(kToken, {row});
  auto res = a.Get("/v0/mitigations");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body,
              ::testing::HasSubstr(R"("does":"bng-acl does something","announces":null}]})"));
}

TEST(Admin, TimesCarryTheHostsZoneOffset) {
  // In a POSIX zone string a positive number lies west of Greenwich, so EST5 is UTC-5 and
  // 12:10:10.12Z becomes 07:10:10.12-05:00.
  testtz::ScopedTZ tz("EST5");
  store::MitigationRow row = testing::SampleRows()[2];
  Admin a(kToken, {row});
  auto res = a.Get("/v0/mitigations");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, ::testing::HasSubstr(R"("created_at":"2024-06-01T07:10:10.12-05:00")"));
}

TEST(Admin, ListFiltersByState) {
  struct Row {
    std::string query;
    std::string wantFilter;
    std::vector<int64_t> wantIDs;
  };
  // Expected ids depend on the filter that reaches Approvals. "?state=" gives the same empty
  // filter as no query at all, and a state that matches no listed row gives an empty list, not an
  // error.
  const Row rows[] = {
      {"", "", {6, 7}},
      {"?state=proposed", "proposed", {7}},
      {"?state=active", "active", {6}},
      {"?state=withdrawn", "withdrawn", {}},
      {"?state=proposed&state=active", "proposed", {7}},  // the first value counts
      {"?state=", "", {6, 7}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    Admin a(kToken);
    auto res = a.Get("/v0/mitigations" + r.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto doc = nlohmann::json::parse(res->body);
    ASSERT_TRUE(doc["mitigations"].is_array());  // [] when empty, never null
    std::vector<int64_t> ids;
    for (const auto& m : doc["mitigations"]) ids.push_back(m["id"].get<int64_t>());
    EXPECT_EQ(ids, r.wantIDs);
    ASSERT_EQ(a.fake.Calls().size(), 1u);
    // The handler does no filtering of its own; it hands the value on, so this checks what was
    // handed over and wantIDs checks what came back.
    EXPECT_EQ(a.fake.Calls()[0].arg, r.wantFilter);
  }
}

TEST(Admin, EmptyListIsAnEmptyArray) {
  // The braces make an empty vector and override the default argument, which would supply the
  // sample rows.
  Admin a(kToken, {});
  auto res = a.Get("/v0/mitigations");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"mitigations\":[]}\n");
}

TEST(Admin, ListFailureIs500WithTheStoreText) {
  Admin a(kToken);
  a.fake.FailWith(Error("live mitigations: connection refused"));
  auto res = a.Get("/v0/mitigations");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "live mitigations: connection refused\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), kText);
}

TEST(Admin, ApproveAndRejectReplies) {
  struct Row {
    std::string name;
    std::string path;
    std::function<void(FakeApprovals&)> setup;
    int want;
    std::string body;
  };
  // A setup that does nothing, since calling an empty std::function would throw.
  auto none = [](FakeApprovals&) {};
  // The limits of the id: one plus sign is dropped, -1 is a valid number and so is looked up, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. %20 decodes to a space,
  // which the number parser does not skip. For refusals the status follows the text: "no rows in
  // result set" contains "no row" and gives 404, "not found" does too, and anything else,
  // including a refused connection, gives 409.
  const Row rows[] = {
      {"approve", "/v0/mitigations/7/approve", none, 200, "{\"id\":7,\"ok\":true}\n"},
      {"reject", "/v0/mitigations/7/reject", none, 200, "{\"id\":7,\"ok\":true}\n"},
      {"explicit plus sign", "/v0/mitigations/+7/approve", none, 200, "{\"id\":7,\"ok\":true}\n"},
      {"id not a number", "/v0/mitigations/abc/approve", none, 400, "bad mitigation id\n"},
      {"id with a tail", "/v0/mitigations/7x/reject", none, 400, "bad mitigation id\n"},
      {"id beyond 64 bits", "/v0/mitigations/9223372036854775808/approve", none, 400,
       "bad mitigation id\n"},
      {"id with spaces", "/v0/mitigations/%207/approve", none, 400, "bad mitigation id\n"},
      {"unknown id", "/v0/mitigations/99/approve", none, 404,
       "mitigation 99: no rows in result set\n"},
      {"negative unknown id", "/v0/mitigations/-1/reject", none, 404,
       "mitigation -1: no rows in result set\n"},
      {"already active", "/v0/mitigations/6/approve", none, 409,
       "mitigation 6 is active, not proposed\n"},
      {"reject an active one", "/v0/mitigations/6/reject", none, 409,
       "mitigation 6 is active, not proposed\n"},
      {"row vanished", "/v0/mitigations/7/approve", [](FakeApprovals& f) { f.VanishNext(); }, 404,
       "mitigation 7 not found\n"},
      {"other store failure", "/v0/mitigations/7/reject",
       [](FakeApprovals& f) { f.FailWith(Error("set state: connection refused")); }, 409,
       "set state: connection refused\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Admin a(kToken);
    // Must come before the request, since it arms the failure that the next call meets.
    r.setup(a.fake);
    auto res = a.Post(r.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.want);
    EXPECT_EQ(res->body, r.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), r.want == 200 ? "application/json" : kText);
  }
}

TEST(Admin, ApprovingTwiceGives409) {
  Admin a(kToken);
  auto first = a.Post("/v0/mitigations/7/approve", R"({"note":"go"})");
  auto second = a.Post("/v0/mitigations/7/approve", R"({"note":"again"})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "mitigation 7 is active, not proposed\n");
  // The refused second approval must leave the first note in place. Index 2 is mitigation 7 in the
  // sample rows.
  EXPECT_EQ(a.fake.Rows()[2].Note, "go");
}

TEST(Admin, NoteBodiesAreReadLeniently) {
  struct Row {
    std::string body;
    std::string wantNote;
  };
  // An unusable note never fails the decision; it just counts as empty. That covers broken JSON, a
  // document that is not an object, a value that is not a string, and "Note", because keys are
  // case-sensitive. Extra members are ignored.
  const Row rows[] = {
      {R"({"note":"checked with the customer"})", "checked with the customer"},
      {R"({ "note" : "ünïcode \"quoted\"\n" , "other": 1 })", "ünïcode \"quoted\"\n"},
      {"", ""},
      {"not json", ""},
      {R"({"note":)", ""},
      {R"({"note":5})", ""},
      {R"({"note":null})", ""},
      {R"(["note","x"])", ""},
      {R"("note")", ""},
      {R"({"Note":"other case"})", ""},
  };
  for (const std::string path : {"/v0/mitigations/7/approve", "/v0/mitigations/7/reject"}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(path + " " + r.body);
      Admin a(kToken);
      // The handler reads the system clock too, so the time it passes on must fall between these
      // two readings.
      const auto before = std::chrono::system_clock::now();
      auto res = a.Post(path, r.body);
      const auto after = std::chrono::system_clock::now();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      auto calls = a.fake.Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, path.ends_with("approve") ? "approve" : "reject");
      EXPECT_EQ(calls[0].id, 7);
      EXPECT_EQ(calls[0].arg, r.wantNote);
      EXPECT_GE(calls[0].at, before);  // the time of the request
      EXPECT_LE(calls[0].at, after);
    }
  }
}

TEST(Admin, HugeBodyIsRefusedBeforeItIsRead) {
  Admin a(kToken);
  const int fd = dial(a.server->Port());
  // Announces 100 MiB but sends no byte of it. A server that tried to read the body first would
  // wait, so a prompt 413 must come from the header alone.
  const std::string head =
      "POST /v0/mitigations/7/approve HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
      "Content-Length: 104857600\r\n\r\n";
  sendAll(fd, head);
  auto [data, closed] = readUntilClosed(fd, std::chrono::seconds(5));
  EXPECT_THAT(data, StartsWith("HTTP/1.1 413 "));
  EXPECT_TRUE(closed);
  close(fd);
  // Also a body sent whole by a client that does not wait (its write into the
  // closed connection must not end the test with SIGPIPE).
  ::signal(SIGPIPE, SIG_IGN);
  auto res = a.Post("/v0/mitigations/7/approve", std::string(1 << 20, 'x'));
  // Either outcome is accepted: the client may see the 413, or its write may fail first when the
  // server closes the connection.
  if (res) {
    EXPECT_EQ(res->status, 413);  // or the connection was cut while sending
  }
  EXPECT_THAT(a.fake.Calls(), IsEmpty());
}

TEST(Admin, SlowHeadersAreCutAtFiveSeconds) {
  Admin a(kToken);
  const int fd = dial(a.server->Port());
  const auto start = Clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // About 247 bytes at 50 ms each take over 12 seconds, well past the limit. The bytes keep
    // coming, so a timeout on idle reads would not fire; it takes a deadline on the headers as a
    // whole. No blank line is sent, so the request is never complete.
    const std::string head =
        "GET /v0/mitigations HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'z');
    for (char c : head) {
      // MSG_NOSIGNAL turns a write to the closed connection into an error return instead of a
      // SIGPIPE, and that error ends the thread.
      if (done || send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  auto [data, closed] = readUntilClosed(fd, std::chrono::seconds(15));
  const auto took = Clock::now() - start;
  // The flag stops the sender before the join, and the join comes before the close below, so the
  // thread cannot write to a descriptor that is already closed.
  done = true;
  trickle.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(data, "");
  // The margins allow for timer error below five seconds and for a loaded machine above it.
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(7000));
  close(fd);
  EXPECT_THAT(a.fake.Calls(), IsEmpty());
}

TEST(Admin, ManyConcurrentRequests) {
  // 200 proposed rows; 8 clients each approve or reject 25 of them while
  // listing, and 8 more race for the same row: exactly one wins.
  std::vector<store::MitigationRow> rows;
  // Ids 1 to 200 are for the bulk clients; 201 is the row the others race for.
  for (int64_t id = 1; id <= 201; ++id) {
    store::MitigationRow r = testing::SampleRows()[2];
    r.ID = id;
    rows.push_back(r);
  }
  Admin a(kToken, rows);
  const int port = a.server->Port();
  std::atomic<int> ok{0}, conflict{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    // c is captured by value because the loop changes it while the thread runs. The counters are
    // captured by reference, which holds because the threads are joined before they go out of
    // scope.
    clients.emplace_back([&, c] {
      // Each thread has its own client and so its own connection; sixteen of them stay below the
      // cap of 32 per address.
      httplib::Client cli("127.0.0.1", port);
      httplib::Headers h{{"Authorization", "Bearer s3cret"}};
      for (int i = 0; i < 25; ++i) {
        // Gives each client its own block of ids: client 0 takes 1 to 25, client 7 takes 176 to
        // 200. No two bulk clients meet on a row, so a conflict there would be an error.
        const int id = c * 25 + i + 1;
        auto res =
            cli.Post("/v0/mitigations/" + std::to_string(id) + (i % 2 ? "/approve" : "/reject"), h,
                     R"({"note":"bulk"})", "application/json");
        (res && res->status == 200 ? ok : other)++;
        // Lists while other threads change rows. Its content depends on timing, so the status
        // alone is checked.
        auto list = cli.Get("/v0/mitigations?state=proposed", h);
        if (!list || list->status != 200) other++;
      }
    });
  }
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      auto res = cli.Post("/v0/mitigations/201/approve", {{"Authorization", "s3cret"}}, "",
                          "application/json");
      if (res && res->status == 200) {
        ok++;
      } else if (res && res->status == 409) {
        conflict++;
      } else {
        other++;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 200 bulk decisions plus the one winner of the race; the other seven racers find row 201 no
  // longer proposed.
  EXPECT_EQ(ok.load(), 201);
  EXPECT_EQ(conflict.load(), 7);
  EXPECT_EQ(other.load(), 0);
  // Asks the store itself, so a decision that was answered with 200 but not carried out would show
  // up as a row still proposed.
  auto left = a.Get("/v0/mitigations?state=proposed");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->body, "{\"mitigations\":[]}\n");
}

}  // namespace
}  // namespace velmora::respond
