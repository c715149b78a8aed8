/*
 * Real HTTP requests go to a loopback server with scripted answers, and the tests check what Fetch
 * returns and what Run does to the keyer, the log and the error callback. Tests of Fetch build a
 * client directly and inspect its result or the recorded request. Tests of Run use Polling, which
 * runs the loop on its own thread; once the script is used up, the server holds the next request,
 * so the outcome can be checked while the loop stands still. Many error messages are compared in
 * full, so a change of wording in the client shows up here.
 */
#include "groups/client/enrichment_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/http_test_server.h"
#include "config/respond.h"

namespace velmora::groups {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOneGroup =
    R"({"epoch":"2024-06-01T12:00:00Z","groups":[{"group_id":"c1","prefixes":["192.0.2.0/24"],"rate_profile":"gold"}]})";

// The member order lets a test write {503, body} and name the content type only when it is not
// JSON.
struct Answer {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

// Both arguments are pasted in unescaped: epoch must need no JSON escaping and groups must itself
// be JSON text. ok("e7") gives {"epoch":"e7","groups":[]}.
Answer ok(std::string epoch, std::string groups = "[]") {
  return {200, R"({"epoch":")" + epoch + R"(","groups":)" + groups + "}"};
}

// A policy service on loopback that gives the scripted answers in order and
// then holds every further request until it is destroyed, so a polling loop
// under test stops at a known point.
class PolicyService {
 public:
  explicit PolicyService(std::vector<Answer> script)
      : script_(std::move(script)),
        server_([this](const httplib::Request&, httplib::Response& res, size_t i) {
          // The index i counts requests from 0, so with an empty script the very first request is
          // already held.
          if (i < script_.size()) {
            res.status = script_[i].status;
            res.set_content(script_[i].body, script_[i].type);
            return;
          }
          std::unique_lock lock(mu_);
          // The predicate makes a release that comes before this wait count too; without it such a
          // notification would be lost and the handler would hang.
          cv_.wait(lock, [this] { return released_; });
          res.status = 500;
        }) {}

  // Held handlers must be let go here: server_ is stopped right after this body, while they would
  // still be waiting on cv_.
  ~PolicyService() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::string url() const { return server_.url(); }
  httptest::Server& server() { return server_; }
  // Waits until the scripted answers were given and the next request is held:
  // by then a polling loop has fully handled every scripted answer.
  void WaitUntilHeld() {
    // With two scripted answers this waits for the third request, which Run sends only after the
    // second poll has returned. A failed ASSERT leaves just this helper, so the calling test goes
    // on.
    ASSERT_TRUE(server_.WaitForRequests(script_.size() + 1, std::chrono::seconds(20)));
  }

 private:
  std::vector<Answer> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  httptest::Server server_;  // last: stopped before the members its handler uses
};

// Log lines without their date and time, e.g. "INFO groups enrichment ...".
class CapturedLog {
 public:
  CapturedLog() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The first 20 characters are the date and time; a line of 20 characters or fewer is kept
      // whole. The text is copied because the line is only a view.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  // The sink holds a pointer to this object, so it has to be removed before mu_ and lines_ are
  // destroyed.
  ~CapturedLog() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The keyer starts without a table, which StopsDuringARequest relies on when it expects nullptr at
// the end.
std::unique_ptr<Keyer> newKeyer() { return Keyer::New(48, {"2001:db8::/32"}).value(); }

IpAddr A(std::string_view s) { return IpAddr::Parse(s).value(); }

// Errors given to the on-error function.
struct Errors {
  // Run's thread calls the function from Fn while the test's thread reads, so the texts need a
  // lock.
  std::mutex mu;
  std::vector<std::string> texts;
  // Tests read this directly, without the lock, and so only once the loop is held in a request.
  int disabled = 0;
  // The returned function points back to this object, which must therefore outlive the polling
  // thread.
  EnrichmentClient::OnError Fn() {
    return [this](const Error& e) {
      std::lock_guard lock(mu);
      texts.push_back(e.Message());
      disabled += e.Is(ErrDisabled) ? 1 : 0;
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
};

TEST(Fetch, BuildsTheTable) {
  PolicyService svc({{200, kOneGroup}});
  EnrichmentClient c(svc.url(), "s3cret");
  auto t = c.Fetch({});
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  const Table& table = **t;
  EXPECT_EQ(table.Epoch(), "2024-06-01T12:00:00Z");
  EXPECT_EQ(table.Rows(), 1);
  // Lookup and Profile return pointers that are null when nothing is found, so each is asserted
  // before it is dereferenced.
  ASSERT_NE(table.Lookup(A("192.0.2.9")), nullptr);
  EXPECT_EQ(*table.Lookup(A("192.0.2.9")), "c1");
  ASSERT_NE(table.Profile("c1"), nullptr);
  EXPECT_EQ(*table.Profile("c1"), "gold");

  // The second half checks the request as the server saw it: exactly one GET, with the token in
  // the Authorization header and no body.
  auto reqs = svc.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v0/groups");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].body, "");
}

// The base URL's own path is kept, so "/dravel" and "/v0/groups" join into one path with nothing
// inserted between them.
TEST(Fetch, AppendsThePathToTheBaseURL) {
  PolicyService svc({{200, "{}"}});
  EnrichmentClient c(svc.url() + "/dravel", "t");
  ASSERT_TRUE(c.Fetch({}).has_value());
  EXPECT_EQ(svc.server().requests().at(0).path, "/dravel/v0/groups");
}

TEST(Fetch, AcceptedAnswers) {
  // Hides the Row of the surrounding namespace inside this test; rows is the count expected from
  // Table::Rows.
  struct Row {
    std::string name;
    std::string body;
    std::string epoch;
    int64_t rows;
  };
  // Missing, null and empty members must lead to the same table: null groups and an empty list
  // both give 0 rows. A group without prefixes still counts as a row, which is why the case with
  // "g" and "h" expects 2.
  const Row rows[] = {
      {"empty object", "{}", "", 0},
      {"null groups", R"({"epoch":"e7","groups":null})", "e7", 0},
      {"empty groups", R"({"epoch":"e7","groups":[]})", "e7", 0},
      {"null epoch", R"({"epoch":null,"groups":[]})", "", 0},
      {"unknown members", R"({"epoch":"e1","extra":{"a":[1]},"groups":[{"group_id":"g","x":1}]})",
       "e1", 1},
      {"row without prefixes or profile", R"({"groups":[{"group_id":"g"},{"group_id":"h"}]})", "",
       2},
      {"null members of a row",
       R"({"groups":[{"group_id":"g","prefixes":null,"rate_profile":null}]})", "", 1},
      {"only the first value", R"({"epoch":"first"} {"epoch":"second"} trailing)", "first", 0},
      {"whitespace around", " \n\t{\"epoch\":\"e\"}\n", "e", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new server for each case starts its script at the first answer again, so the cases cannot
    // affect one another.
    PolicyService svc({{200, r.body}});
    auto t = EnrichmentClient(svc.url(), "t").Fetch({});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ((*t)->Epoch(), r.epoch);
    EXPECT_EQ((*t)->Rows(), r.rows);
  }
}

TEST(Fetch, FailedAnswers) {
  // 600 characters exceed the 512-byte limit on quoted bodies, so the cases using this page show
  // the cut. In html the opening tags take 12 bytes, which leaves 500 of the x characters in the
  // message.
  const std::string page(600, 'x');
  const std::string html = "<html><body>" + page + "</body></html>";
  struct Row {
    std::string name;
    Answer answer;
    std::string want;
    bool disabled;
  };
  // For a 503 only a non-empty string under "error" is used as the reason; other bodies are quoted
  // raw. The 200 cases fail either in decoding or in BuildTable, and the prefix of the message
  // tells which. A null row and an empty group_id end in the same text because the null row is
  // decoded as an empty one.
  const Row rows[] = {
      {"503 with reason",
       {503, R"({"error":"maintenance window"})"},
       "groups disabled: maintenance window",
       true},
      {"503 with empty reason",
       {503, R"({"error":""})"},
       R"(groups disabled: dravel 503: {"error":""})",
       true},
      {"503 with a reason that is no text",
       {503, R"({"error":7})"},
       R"(groups disabled: dravel 503: {"error":7})",
       true},
      {"503 with a page",
       {503, html, "text/html"},
       "groups disabled: dravel 503: " + html.substr(0, 512),
       true},
      {"503 without body", {503, ""}, "groups disabled: dravel 503: ", true},
      {"500", {500, "boom", "text/plain"}, "dravel /v0/groups 500: boom", false},
      {"401 with a long body",
       {401, page, "text/plain"},
       "dravel /v0/groups 401: " + page.substr(0, 512),
       false},
      {"redirect", {302, "", "text/plain"}, "dravel /v0/groups 302: ", false},
      {"200 not an object",
       {200, "[]"},
       "decode /v0/groups response: the answer is not a JSON object",
       false},
      {"200 null",
       {200, "null"},
       "decode /v0/groups response: the answer is not a JSON object",
       false},
      {"200 epoch not text",
       {200, R"({"epoch":5})"},
       R"(decode /v0/groups response: "epoch" is not a string)",
       false},
      {"200 groups not a list",
       {200, R"({"groups":{}})"},
       R"(decode /v0/groups response: "groups" is not a list)",
       false},
      {"200 row not an object",
       {200, R"({"groups":[{"group_id":"a"},"b"]})"},
       R"(decode /v0/groups response: "groups"[1] is not an object)",
       false},
      {"200 group_id not text",
       {200, R"({"groups":[{"group_id":1}]})"},
       R"(decode /v0/groups response: "groups"[0]: "group_id" is not a string)",
       false},
      {"200 prefix not text",
       {200, R"({"groups":[{"group_id":"a","prefixes":[5]}]})"},
       R"(decode /v0/groups response: "groups"[0]: "prefixes" holds a value that is not a string)",
       false},
      {"200 empty group id",
       {200, R"({"groups":[{"group_id":"c1"},{"group_id":"","prefixes":[]}]})"},
       "build group table: row with empty group_id",
       false},
      {"200 null row",
       {200, R"({"groups":[null]})"},
       "build group table: row with empty group_id",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PolicyService svc({r.answer});
    auto t = EnrichmentClient(svc.url(), "t").Fetch({});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), r.want);
    // Run chooses its log level by this distinction, so it is checked for each case: true for the
    // 503 answers, false for the rest.
    EXPECT_EQ(t.error().Is(ErrDisabled), r.disabled);
  }
}

// Only the start of each message is compared, since the rest is worded by the JSON library or by
// the prefix parser.
TEST(Fetch, BadJSONAndBadPrefix) {
  struct Row {
    std::string name;
    std::string body;
    std::string wantPrefix;
  };
  const Row rows[] = {
      {"not JSON", "not json", "decode /v0/groups response: [json.exception.parse_error.101]"},
      {"cut short", R"({"epoch":"e","groups":[)", "decode /v0/groups response: [json.exception."},
      {"empty body", "", "decode /v0/groups response: [json.exception."},
      {"bad prefix", R"({"groups":[{"group_id":"c1","prefixes":["300.1.2.3/8"]}]})",
       R"(build group table: group c1: prefix "300.1.2.3/8": )"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PolicyService svc({{200, r.body}});
    auto t = EnrichmentClient(svc.url(), "t").Fetch({});
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Message(), StartsWith(r.wantPrefix));
    EXPECT_FALSE(t.error().Is(ErrDisabled));
  }
}

TEST(Fetch, BodyLimit) {
  // The body is 212 bytes long, 10 before the text, 200 of text and 2 after it, and so well over
  // the 64 allowed below. It is valid JSON, so the size alone causes the failure.
  const std::string big = R"({"epoch":")" + std::string(200, 'e') + R"("})";
  PolicyService svc({{200, big}});
  http::ClientOptions opts = EnrichmentClient::DefaultOptions();
  opts.max_body = 64;
  auto t = EnrichmentClient(svc.url(), "t", opts).Fetch({});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "decode /v0/groups response: body longer than 64 bytes");
}

TEST(Fetch, DefaultOptions) {
  EXPECT_EQ(EnrichmentClient::DefaultOptions().timeout, std::chrono::seconds(10));
  EXPECT_EQ(EnrichmentClient::DefaultOptions().max_body, kMaxTableBody);
}

TEST(Fetch, TransportFailure) {
  std::string url;
  {
    // The server lives only in this block: its URL is well formed, but nothing listens there by
    // the time Fetch runs.
    PolicyService gone({});
    url = gone.url();
  }
  auto t = EnrichmentClient(url, "t").Fetch({});
  ASSERT_FALSE(t.has_value());
  // GET appears twice because Fetch puts its own context in front of the HTTP client's message,
  // which already names the method and the full URL.
  EXPECT_THAT(t.error().Message(), StartsWith("GET /v0/groups: GET \"" + url + "/v0/groups\": "));
  EXPECT_FALSE(t.error().Is(ErrDisabled));
  EXPECT_FALSE(t.error().Is(kCanceled));
}

TEST(Fetch, TimeOut) {
  PolicyService svc({});  // holds the request
  http::ClientOptions opts = EnrichmentClient::DefaultOptions();
  // Shortened from the default 10 s to keep the test quick; the held request is certain to outlast
  // it.
  opts.timeout = std::chrono::milliseconds(200);
  auto t = EnrichmentClient(svc.url(), "t", opts).Fetch({});
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Message(), StartsWith("GET /v0/groups: GET \""));
  EXPECT_THAT(t.error().Message(), HasSubstr("timed out"));
}

TEST(Fetch, Cancelled) {
  PolicyService svc({});  // holds the request
  std::stop_source stop;
  std::thread canceller([&] {
    // Waiting for the request to arrive puts the stop in the middle of the exchange, not before it
    // has begun.
    svc.server().WaitForRequests(1, std::chrono::seconds(20));
    stop.request_stop();
  });
  auto t = EnrichmentClient(svc.url(), "t").Fetch(stop.get_token());
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(kCanceled));
  EXPECT_EQ(t.error().Message(),
            "GET /v0/groups: GET \"" + svc.url() + "/v0/groups\": context canceled");
}

// The settings are checked through their effect: the request has to reach the server at URL and
// carry Token in its header.
TEST(NewEnrichmentClient, UsesTheEnactorSettings) {
  PolicyService svc({{200, "{}"}});
  config::EnactorConfig enactor;
  enactor.URL = svc.url();
  enactor.Token = "tok-1";
  auto c = NewEnrichmentClient(enactor);
  ASSERT_TRUE(c->Fetch({}).has_value());
  EXPECT_EQ(svc.server().requests().at(0).Header("Authorization"), "Bearer tok-1");
}

// Run against a scripted policy service, on its own thread, with a keyer that
// may hold a table already; the log and the on-error calls are recorded.
class Polling {
 public:
  // The default interval of 1 ms lets a script run through quickly, as the server and not the
  // clock brings the loop to a halt.
  explicit Polling(std::vector<Answer> script, Duration interval = std::chrono::milliseconds(1),
                   std::shared_ptr<const Table> initial = nullptr)
      : svc(std::move(script)), client_(svc.url(), "t"), keyer(newKeyer()) {
    // Set before the thread starts, so Run is the only writer of the table from then on.
    if (initial) keyer->SetTable(std::move(initial));
    thread_ = std::jthread(
        [this, interval](std::stop_token stop) { client_.Run(stop, interval, *keyer, errs.Fn()); });
  }
  ~Polling() { Stop(); }

  // May be called more than once: a test that stops early leaves the thread not joinable, and the
  // destructor's call then returns at once. The stop request also breaks off a held request, so
  // join does not depend on the server answering.
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  PolicyService svc;

 private:
  // Members are initialised in the order of their declaration, so this one has to follow svc,
  // whose URL its constructor takes.
  EnrichmentClient client_;

 public:
  std::unique_ptr<Keyer> keyer;
  Errors errs;
  // Already in place when the constructor body starts the thread, so lines from the first poll are
  // captured as well.
  CapturedLog logs;

 private:
  // Declared last because the loop uses the members above it, which must exist before it starts
  // and until it has ended.
  std::jthread thread_;
};

TEST(Run, InstallsTheTable) {
  Polling p({{200, kOneGroup}});
  p.svc.WaitUntilHeld();
  auto [key, meta] = p.keyer->Key(A("192.0.2.9"));
  EXPECT_EQ(key, "c1");
  EXPECT_EQ(meta, kEnrichmentMeta);
  ASSERT_NE(p.keyer->Table(), nullptr);
  EXPECT_EQ(*p.keyer->Table()->Profile("c1"), "gold");
  EXPECT_TRUE(p.errs.Texts().empty());
  // A first success is silent: the "now enabled" line appears only after a disabled answer.
  EXPECT_TRUE(p.logs.Lines().empty());
}

// An answer without groups is a success, not a failure, so it displaces the table with c1. The
// address then matches no group and its key carries kSingleMeta.
TEST(Run, EmptyTableReplacesThePrevious) {
  Polling p({{200, kOneGroup}, ok("e7")});
  p.svc.WaitUntilHeld();
  ASSERT_NE(p.keyer->Table(), nullptr);
  EXPECT_EQ(p.keyer->Table()->Epoch(), "e7");
  EXPECT_EQ(p.keyer->Table()->Rows(), 0);
  EXPECT_EQ(p.keyer->Key(A("192.0.2.9")).second, kSingleMeta);
}

TEST(Run, RepeatedDisabledAnswersLogOnce) {
  const Answer disabled{503, R"({"error":"off"})"};
  Polling p({ok("e1", R"([{"group_id":"c1","prefixes":["192.0.2.0/24"]}])"), disabled, disabled,
             disabled});
  p.svc.WaitUntilHeld();
  // The first of the three disabled answers gives the INFO line; the two repeats are debug
  // records, which are not among the captured lines. The error callback has no such filter and
  // counts all three.
  EXPECT_THAT(
      p.logs.Lines(),
      ElementsAre("INFO groups enrichment disabled at dravel err=\"groups disabled: off\""));
  EXPECT_EQ(p.errs.Texts().size(), 3u);
  EXPECT_EQ(p.errs.disabled, 3);
  // The table of the last success stays installed.
  ASSERT_NE(p.keyer->Table(), nullptr);
  EXPECT_EQ(p.keyer->Table()->Epoch(), "e1");
  EXPECT_EQ(p.keyer->Key(A("192.0.2.9")).first, "c1");
}

TEST(Run, InfoLinesMarkTransitionsOnly) {
  const Answer disabled{503, "<html>off</html>", "text/html"};
  // After each of the eight answers the loop's disabled flag is false, true, true, false, true,
  // false, false, false. INFO lines come from the second, fourth and fifth answers, and warnings
  // from the sixth and eighth.
  Polling p({
      ok("e1"),
      disabled,
      disabled,
      ok("e2"),                     // now enabled
      disabled,                     // disabled again
      {500, "boom", "text/plain"},  // another failure clears the flag
      ok("e3"),                     // so no "now enabled" here
      {200, R"({"groups":[{"group_id":""}]})"},
  });
  p.svc.WaitUntilHeld();
  EXPECT_THAT(
      p.logs.Lines(),
      ElementsAre(
          "INFO groups enrichment disabled at dravel err=\"groups disabled: dravel 503: "
          "<html>off</html>\"",
          "INFO groups enrichment now enabled at dravel epoch=e2",
          "INFO groups enrichment disabled at dravel err=\"groups disabled: dravel 503: "
          "<html>off</html>\"",
          "WARN groups enrichment poll failed err=\"dravel /v0/groups 500: boom\"",
          "WARN groups enrichment poll failed err=\"build group table: row with empty group_id\""));
  EXPECT_THAT(p.errs.Texts(), ElementsAre("groups disabled: dravel 503: <html>off</html>",
                                          "groups disabled: dravel 503: <html>off</html>",
                                          "groups disabled: dravel 503: <html>off</html>",
                                          "dravel /v0/groups 500: boom",
                                          "build group table: row with empty group_id"));
  // The last answer fails in BuildTable, after decoding has succeeded, and even so the table of
  // the success before it stays.
  EXPECT_EQ(p.keyer->Table()->Epoch(), "e3");
}

TEST(Run, FailureKeepsTheInstalledTable) {
  auto before = BuildTable("e0", {{"g", {"10.0.0.0/8"}, ""}}).value();
  Polling p({{500, "boom", "text/plain"}, {200, "garbage"}}, std::chrono::milliseconds(1), before);
  p.svc.WaitUntilHeld();
  // This compares pointers, so the keyer must still hold the very same table object and not an
  // equal copy.
  EXPECT_EQ(p.keyer->Table(), before);
  EXPECT_EQ(p.errs.Texts().size(), 2u);
  EXPECT_EQ(p.logs.Lines().size(), 2u);
}

TEST(Run, PollsAtOnceAndStopsWhileWaiting) {
  // With an hour between polls only the first, immediate poll happens; the
  // stop then ends the wait for the next tick.
  Polling p({{200, "{}"}}, std::chrono::hours(1));
  ASSERT_TRUE(p.svc.server().WaitForRequests(1, std::chrono::seconds(20)));
  p.Stop();
  // Counted after Stop has joined the thread, so no later request can slip in.
  EXPECT_EQ(p.svc.server().count(), 1u);
}

TEST(Run, StopsDuringARequest) {
  Polling p({}, std::chrono::hours(1));  // the first request is held
  ASSERT_TRUE(p.svc.server().WaitForRequests(1, std::chrono::seconds(20)));
  p.Stop();
  // The only request never got an answer, so there was no table to install.
  EXPECT_EQ(p.keyer->Table(), nullptr);
  // The interrupted request counts as one failed poll.
  auto texts = p.errs.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("context canceled"));
}

TEST(Run, NonPositiveIntervalUsesTheDefault) {
  // Used as given, a zero interval would let a second poll follow at once. The count of 1 shows
  // that the longer default took its place, and Stop ends that wait early.
  Polling p({{200, "{}"}}, Duration::zero());
  ASSERT_TRUE(p.svc.server().WaitForRequests(1, std::chrono::seconds(20)));
  p.Stop();
  EXPECT_EQ(p.svc.server().count(), 1u);
}

}  // namespace
}  // namespace velmora::groups
