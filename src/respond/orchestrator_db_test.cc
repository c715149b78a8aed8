// The orchestrator over the PostgreSQL store (a real server started by the
// test), a recording policy client and a real signalling service on loopback
// reached through SontrelClient.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <pqxx/result>

#include "base/testing/http_test_server.h"
#include "enact/testing/fake_enactor.h"
#include "pipeline/testing/fixture.h"
#include "respond/db_mitigation_store.h"
#include "respond/orchestrator.h"
#include "respond/sontrel.h"
#include "respond/testing/orchestrator_hook_log.h"
#include "store/store.h"
#include "store/testing/store_env.h"

namespace velmora::respond {
namespace {

using namespace std::chrono_literals;
using pipeline::testing::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ToDst;

// The signalling service: a real HTTP server on a loopback port that records
// each desired set, answers with a chosen status, and can be taken down and
// brought back on the same port.
class SignalService {
 public:
  // Port 0 asks for a free port. The port found is kept in port_, so url() stays the same over a
  // later Down and Up.
  SignalService() { start(0); }
  // Down joins the listening thread. Destroying thread_ while it is still joinable would end the
  // whole test program. After an earlier Down this does nothing, because svr_ is null.
  ~SignalService() { Down(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers every later request with status and body.
  void Answer(int status, std::string body = "") {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The order matters: stop() makes listen_after_bind return, join() then waits for the thread,
  // and only after that may the server object it was using go. The recorded bodies and tokens
  // stay, so counts carry on across an outage.
  void Down() {
    if (!svr_) return;
    svr_->stop();
    thread_.join();
    svr_.reset();
  }
  // Call it only after Down: start assigns to thread_, and assigning over a joinable std::thread
  // terminates the program.
  void Up() { start(port_); }

  // The bodies received, in order.
  std::vector<std::string> Bodies() const {
    std::lock_guard l(mu_);
    return bodies_;
  }
  // Gives "" when nothing has arrived yet, so that a comparison fails normally instead of calling
  // back() on an empty vector, which is undefined.
  std::string Last() const {
    std::lock_guard l(mu_);
    return bodies_.empty() ? "" : bodies_.back();
  }
  std::vector<std::string> Tokens() const {
    std::lock_guard l(mu_);
    return tokens_;
  }

 private:
  // Sets up the handler, binds, then listens on a thread of its own. Binding happens on the
  // caller's thread, so port_ is known before the constructor returns and url() can be handed to a
  // client at once.
  void start(int port) {
    svr_ = std::make_unique<httplib::Server>();
    svr_->Put("/v0/announcements", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the HTTP server's threads while the test thread reads the records or
      // calls Answer, so both sides take mu_.
      std::lock_guard l(mu_);
      bodies_.push_back(req.body);
      tokens_.push_back(req.get_header_value("Authorization"));
      res.status = status_;
      if (!body_.empty()) res.set_content(body_, "text/plain");
    });
    if (port == 0) {
      port_ = svr_->bind_to_any_port("127.0.0.1");
    } else {
      // A failed bind returns from start before thread_ is started. ASSERT_TRUE needs a function
      // returning void, which a constructor is not, so the check has to stay in here.
      ASSERT_TRUE(svr_->bind_to_port("127.0.0.1", port));
    }
    // The wait that follows makes sure the server is accepting before a test uses it, and that a
    // Down soon afterwards meets a running server to stop.
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::sleep_for(1ms);
  }

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  // Guards status_, body_, bodies_ and tokens_, which the handler shares with the test. The
  // members svr_, thread_ and port_ are changed by the test thread alone, while no listening
  // thread runs.
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> bodies_;
  std::vector<std::string> tokens_;
};

// The timers set the limits the tests probe: a linger of 5 min is met at 300 s but not at 299 s, a
// hold-down of 2 min at 120 s but not at 119 s. ReconcileInterval drives nothing here, since the
// tests call Reconcile themselves. The "auto" on dst-block is deliberate test data: that rung must
// wait for approval all the same.
config::RespondConfig respondConfig() {
  config::RespondConfig c;
  c.Enabled = true;
  c.Linger = 5min;
  c.ReconcileInterval = 1min;
  c.HoldDown = 2min;
  c.Templates = {
      {"syn-flood", {{"flowspec", "auto"}, {"rtbh", "approve"}}},
      {"reflection", {{"flowspec", "auto"}}},
      {"volumetric-bps",
       {{"flowspec-rate", "auto"},
        {"rtbh", "approve"},
        {"flowspec", "approve"},
        {"dst-block", "auto"}}},
      {"volumetric-pps", {{"bng-acl", "auto"}}},
  };
  return c;
}

// A point in time, not to be confused with seams::TransitionKind::kStart. It is fixed and in whole
// seconds, so it can be compared for equality with timestamps read back from PostgreSQL, which
// keeps microseconds.
const Time kStart = Time(std::chrono::seconds(1'780'000'000));

// Drives the orchestrator from the test thread with explicit times. Transitions, reconciliations
// and decisions run to their end within the call, so rows, pushes, commands and log lines can be
// checked right after it without waiting.
class OrchestratorDb : public ::testing::Test {
 protected:
  // Each test gets a database of its own, which is why the first mitigation can be expected to
  // have id 1. A fatal failure here makes GoogleTest skip the test body, so the tests may use
  // store_ and orch_ unchecked.
  void SetUp() override {
    dsn_ = store::testing::FreshDatabase();
    ASSERT_FALSE(dsn_.empty());
    open(dsn_);
  }

  void open(const std::string& dsn) {
    auto st = store::Store::Open({}, dsn);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(st).value();
    db_ = std::make_unique<DbMitigationStore>(*store_);
    sontrel_ = std::make_unique<SontrelClient>(signal_.url(), "sig-token");
    build(respondConfig());
  }

  // A new orchestrator over the same store and peers.
  void build(config::RespondConfig cfg, bool withSignal = true) {
    // Tests that need other settings call this again after SetUp. A new orchestrator starts
    // without hooks, so they are set again below; events_, enactor_ and signal_ are kept and go on
    // recording.
    orch_ = std::make_unique<Orchestrator>(std::move(cfg), *db_, enactor_,
                                           withSignal ? sontrel_.get() : nullptr, "edge-1");
    orch_->SetHooks(events_.hooks());
  }

  // Inserts an attack of cls on key and gives the tracker's record of it.
  std::shared_ptr<seams::Attack> newAttack(std::string key, std::string cls,
                                           double thresholdBps = 0, std::string response = "") {
    store::AttackRow row{.TargetKey = key,
                         .Class = cls,
                         .State = "detected",
                         .StartedAt = kStart,
                         .LastActive = kStart,
                         .StartThresholdBps = thresholdBps,
                         .Response = response};
    auto ids = store_->InsertAttack({}, row);
    EXPECT_TRUE(ids.has_value()) << ids.error().Message();
    auto a = std::make_shared<seams::Attack>();
    // A failed insert leaves RowID 0 and is reported by the EXPECT above. ASSERT cannot be used
    // here because the function returns a value.
    a->RowID = ids.has_value() ? ids->AttackID : 0;
    a->Key = key;
    a->Class = cls;
    a->State = "detected";
    a->StartedAt = kStart;
    a->LastActive = kStart;
    a->StartThresholdBps = thresholdBps;
    a->Response = response;
    return a;
  }

  // Stores a new state (and end time) of the attack.
  void setState(const seams::Attack& a, std::string_view state,
                std::optional<Time> ended = std::nullopt) {
    // Changes the stored row and leaves the Attack object as it was. Reconcile is given no attack,
    // so the database is where it learns that one is ongoing or has ended, and a test must call
    // this before the reconciliation it wants to influence.
    store::AttackRow row{.ID = a.RowID,
                         .TargetKey = a.Key,
                         .Class = a.Class,
                         .State = std::string(state),
                         .StartedAt = a.StartedAt,
                         .LastActive = a.LastActive,
                         .Response = a.Response,
                         .EndedAt = ended};
    ASSERT_TRUE(store_->UpdateAttack({}, row).has_value());
  }

  // now defaults to kStart and evidence to null; tests that depend on the time of a transition or
  // on its evidence pass them.
  void handle(seams::TransitionKind kind, const std::shared_ptr<seams::Attack>& a,
              const enact::Scope& scope, const detect::Evidence* evidence = nullptr,
              Time now = kStart) {
    orch_->HandleTransition({}, now, seams::Transition{kind, a}, scope, evidence);
  }

  // Every mitigation row of the attack, whatever its state, by id.
  std::vector<store::MitigationRow> rowsOf(int64_t attackID) {
    // Finds the ids over a separate connection with plain SQL, so that withdrawn and rejected rows
    // are seen too, which List leaves out. Each row is then loaded through the store, so its
    // fields are decoded as in production. Ordering by id gives the order in which the rungs were
    // engaged, and tests index into the result on that basis.
    pqxx::connection c(dsn_);
    pqxx::nontransaction tx(c);
    std::vector<store::MitigationRow> out;
    const pqxx::result ids =
        tx.exec_params("SELECT id FROM mitigation WHERE attack_id = $1 ORDER BY id", attackID);
    for (pqxx::result::size_type i = 0; i < ids.size(); ++i) {
      auto row = store_->MitigationByID({}, ids[i][0].as<int64_t>());
      EXPECT_TRUE(row.has_value()) << row.error().Message();
      if (row.has_value()) out.push_back(*row);
    }
    return out;
  }

  // Rows as "rung state gate" texts.
  std::vector<std::string> summary(int64_t attackID) {
    std::vector<std::string> out;
    // For example "rtbh proposed approve". The gate is the one stored with the row, which can be
    // stricter than the template's.
    for (const auto& r : rowsOf(attackID)) out.push_back(r.Rung + " " + r.State + " " + r.Gate);
    return out;
  }

  // Members are destroyed in reverse order. orch_ is last so that it goes first: it holds
  // references to *db_ and enactor_, a plain pointer to the client and hooks into events_.
  // Likewise db_ comes after the store it uses. Keep new members that orch_ refers to above it.
  std::string dsn_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<DbMitigationStore> db_;
  enact::FakeEnactor enactor_;
  SignalService signal_;
  std::unique_ptr<SontrelClient> sontrel_;
  testing::OrchestratorHookLog events_;
  LogCapture logs_;
  std::unique_ptr<Orchestrator> orch_;
};

// The desired set of the given entries.
std::string set(std::vector<std::string> entries) {
  // Entries are joined in the order given, so {A, B} becomes {"announcements":[A,B]}. Tests
  // compare the text as a whole, which also pins the order of the entries and of the JSON keys.
  std::string s = R"({"announcements":[)";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

// Follows one attack up its whole ladder: start engages the "auto" rung, escalation only proposes
// the "approve" rung, and Approve puts that one in force. Rows, pushes, log lines and hook calls
// are checked at each stage, because each must happen exactly once.
TEST_F(OrchestratorDb, SynFloodEngagesFlowspecAtOnceAndProposesRtbh) {
  auto a = newAttack("asset:web", "syn-flood", 4e8);
  const std::string flowspec =
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true}})";

  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"));
  auto rows = rowsOf(a->RowID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Rung, "flowspec");
  EXPECT_EQ(rows[0].Gate, "auto");
  EXPECT_EQ(rows[0].State, "active");
  EXPECT_TRUE(rows[0].EngagedAt.has_value());
  EXPECT_EQ(ParseMatch(rows[0].Match).value(),
            (Match{.DstPrefix = "203.0.113.7/32", .Proto = 6, .TCPFlags = 2}));
  EXPECT_EQ(ParseAction(rows[0].Action).value(), Action{.Discard = true});
  // Exactly one push, made inside HandleTransition: an active rung is announced at once and does
  // not wait for the next reconciliation.
  EXPECT_THAT(signal_.Bodies(), ElementsAre(set({flowspec})));
  EXPECT_THAT(signal_.Tokens(), ElementsAre("Bearer sig-token"));
  EXPECT_THAT(
      logs_.Lines(),
      ElementsAre("INFO respond: mitigation active id=1 attack=" + std::to_string(a->RowID) +
                  " class=syn-flood rung=flowspec gate=auto "
                  "match.dst_prefix=203.0.113.7/32 match.proto=6 match.tcp_flags=2 "
                  "dry_run=false"));
  EXPECT_THAT(events_.Mitigations(), ElementsAre("active flowspec"));

  // A second start (not yet accepted by the policy service) changes nothing.
  logs_.Clear();
  // The attack has the flowspec rung already, so engage gives 0 and stops there: no row, no log
  // line, no hook call and no push. Repeated starts therefore do no harm.
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"));
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec active auto"));
  EXPECT_THAT(logs_.Lines(), IsEmpty());
  EXPECT_EQ(signal_.Bodies().size(), 1u);

  // Escalation proposes rtbh; nothing is pushed for a proposed rung.
  // (The database's ids are not consecutive: a refused insert uses one up.)
  handle(seams::TransitionKind::kEscalation, a, ToDst("203.0.113.7"));
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec active auto", "rtbh proposed approve"));
  EXPECT_EQ(signal_.Bodies().size(), 1u);
  const int64_t rtbhID = rowsOf(a->RowID)[1].ID;
  EXPECT_THAT(logs_.Lines(),
              Contains("INFO respond: mitigation proposed id=" + std::to_string(rtbhID) +
                       " attack=" + std::to_string(a->RowID) +
                       " class=syn-flood rung=rtbh gate=approve "
                       "match.dst_prefix=203.0.113.7/32 match.proto=6 match.tcp_flags=2 "
                       "dry_run=false"));
  // The ladder is used up.
  handle(seams::TransitionKind::kEscalation, a, ToDst("203.0.113.7"));
  EXPECT_EQ(rowsOf(a->RowID).size(), 2u);
  // An end does nothing at once.
  handle(seams::TransitionKind::kEnd, a, ToDst("203.0.113.7"));
  // Mitigations outlive the end on purpose: they are withdrawn by Reconcile once the linger has
  // passed.
  EXPECT_EQ(rowsOf(a->RowID).size(), 2u);
  EXPECT_THAT(events_.Mitigations(), ElementsAre("active flowspec", "proposed rtbh"));

  // Approving rtbh puts it in force: announced with the prefix only.
  ASSERT_TRUE(orch_->Approve({}, kStart + 1min, rtbhID, "go ahead").has_value());
  rows = rowsOf(a->RowID);
  EXPECT_EQ(rows[1].State, "active");
  EXPECT_EQ(rows[1].Note, "go ahead");
  // The engagement time is the time of the approval, not that of the proposal at kStart. The
  // hold-down counts from engagements, so the wait for an operator does not use it up.
  EXPECT_EQ(rows[1].EngagedAt, kStart + 1min);
  EXPECT_EQ(signal_.Last(),
            set({flowspec,
                 R"({"id":")" + std::to_string(rtbhID) +
                     R"(","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}})"}));
  EXPECT_THAT(logs_.Lines(), Contains("INFO respond: mitigation approved id=" +
                                      std::to_string(rtbhID) + " rung=rtbh note=\"go ahead\""));
  EXPECT_THAT(events_.Mitigations(),
              ElementsAre("active flowspec", "proposed rtbh", "active rtbh"));

  // Nothing of this goes to the policy service.
  EXPECT_THAT(enactor_.Commands(), IsEmpty());
}

// Decisions are accepted for "proposed" rows alone. Id 1 is the flowspec rung, active since the
// start; id 999 does not exist in the fresh database.
TEST_F(OrchestratorDb, ApproveAndRejectRefuseWhatIsNotProposed) {
  auto a = newAttack("asset:web", "syn-flood");
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"));
  handle(seams::TransitionKind::kEscalation, a, ToDst("203.0.113.7"));
  // Taken before any decision, to show below that neither the refused calls nor the rejection push
  // anything: a proposed rung was never in the announced set.
  const size_t pushes = signal_.Bodies().size();
  const int64_t rtbhID = rowsOf(a->RowID)[1].ID;
  // The text expected of the second Reject further down, after the first one has moved the row to
  // "rejected". A rejection is final and cannot be repeated.
  const std::string proposedErr = fmt::format("mitigation {} is rejected, not proposed", rtbhID);

  struct Row {
    const char* name;
    bool approve;
    int64_t id;
    std::string want;  // a part of the error text
  };
  const std::vector<Row> rows = {
      {"approve unknown id", true, 999, "no row"},
      {"reject unknown id", false, 999, "no row"},
      {"approve active", true, 1, "mitigation 1 is active, not proposed"},
      {"reject active", false, 1, "mitigation 1 is active, not proposed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto st =
        r.approve ? orch_->Approve({}, kStart, r.id, "") : orch_->Reject({}, kStart, r.id, "");
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr(r.want));
  }

  // Rejecting the proposed rtbh: final, no command, no push.
  ASSERT_TRUE(orch_->Reject({}, kStart + 30s, rtbhID, "not this one").has_value());
  auto row = store_->MitigationByID({}, rtbhID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->State, "rejected");
  EXPECT_EQ(row->Note, "not this one");
  // WithdrawnAt also holds the time of a rejection, although the rung was never active.
  EXPECT_EQ(row->WithdrawnAt, kStart + 30s);
  EXPECT_EQ(signal_.Bodies().size(), pushes);
  EXPECT_THAT(enactor_.Commands(), IsEmpty());
  EXPECT_THAT(logs_.Lines(), Contains("INFO respond: mitigation rejected id=" +
                                      std::to_string(rtbhID) + " rung=rtbh note=\"not this one\""));
  auto again = orch_->Reject({}, kStart, rtbhID, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), proposedErr);

  // List: live rows only, filtered by state exactly.
  auto all = orch_->List({}, "");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Row.ID, 1);
  EXPECT_EQ((*all)[0].Row.TargetKey, "asset:web");
  // Listed with what it puts on the wire, exactly as the push sends it.
  EXPECT_THAT(signal_.Bodies().back(), HasSubstr((*all)[0].Announces));
  EXPECT_THAT((*all)[0].Does, HasSubstr("203.0.113.7/32"));
  EXPECT_EQ(orch_->List({}, "active")->size(), 1u);
  EXPECT_THAT(*orch_->List({}, "proposed"), IsEmpty());
  // A rejected row is no longer live, so asking for its state by name still gives an empty list.
  // The row itself remains and can be read by id, as above.
  EXPECT_THAT(*orch_->List({}, "rejected"), IsEmpty());
}

// The source port in the evidence decides how narrow the match is, and with it whether the
// template's "auto" gate holds. With port 123 the match is UDP (protocol 17) from that port and is
// engaged at once.
TEST_F(OrchestratorDb, ReflectionWithAndWithoutThePort) {
  auto withPort = newAttack("asset:ntp", "reflection");
  const detect::Evidence ev{{"port", detect::EvidenceValue(uint16_t{123})},
                            {"bps", detect::EvidenceValue(2e9)}};
  handle(seams::TransitionKind::kStart, withPort, ToDst("198.51.100.7"), &ev);
  auto rows = rowsOf(withPort->RowID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "active");
  EXPECT_EQ(ParseMatch(rows[0].Match).value(),
            (Match{.DstPrefix = "198.51.100.7/32", .Proto = 17, .SrcPort = 123}));
  EXPECT_EQ(signal_.Bodies().size(), 1u);

  // Without the port the match is the whole destination: a discard needs an
  // operator, and nothing is pushed.
  auto noPort = newAttack("asset:dns", "reflection");
  // There is evidence, but no "port" in it. This is a different case from a null evidence pointer,
  // and the rung falls back to the bare /32.
  const detect::Evidence none{{"bps", detect::EvidenceValue(2e9)}};
  handle(seams::TransitionKind::kStart, noPort, ToDst("198.51.100.8"), &none);
  rows = rowsOf(noPort->RowID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "proposed");
  // Raised from the template's "auto": discarding everything sent to an address would complete the
  // outage for it, so a person has to agree.
  EXPECT_EQ(rows[0].Gate, "approve");
  EXPECT_EQ(ParseMatch(rows[0].Match).value(), (Match{.DstPrefix = "198.51.100.8/32"}));
  EXPECT_EQ(signal_.Bodies().size(), 1u);
}

// The template offers three rungs, all "auto", and none of them limits the rate. For an attack
// marked "rate-limit-only" the result must be a single flowspec-rate rung, which the template does
// not even list.
TEST_F(OrchestratorDb, RateLimitOnlyAssetsGetRateRungsOnly) {
  auto cfg = respondConfig();
  cfg.Templates["volumetric-bps"] = {{"rtbh", "auto"}, {"flowspec", "auto"}, {"dst-block", "auto"}};
  build(cfg);
  struct Row {
    const char* name;
    double threshold;
    const char* action;
  };
  // The limit comes from the attack's start threshold, cut to whole bits per second: 500000000.75
  // becomes 500000000. A threshold of 0 means there is none to derive from, and 1000000000 is
  // used.
  const Row rows[] = {
      {"threshold truncated", 5e8 + 0.75, R"({"rate_limit_bps":500000000})"},
      {"no threshold: 1 Gbit/s", 0, R"({"rate_limit_bps":1000000000})"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The counter gives each round its own target key, so the rounds do not share an attack.
    auto a = newAttack("asset:shop" + std::to_string(n), "volumetric-bps", r.threshold,
                       "rate-limit-only");
    const enact::Scope scope{
        .IP = "198.51.100.0", .Prefix = "198.51.100.0/24", .Direction = "to-dst"};
    handle(seams::TransitionKind::kStart, a, scope);
    handle(seams::TransitionKind::kEscalation, a, scope);  // nothing left to climb
    auto got = rowsOf(a->RowID);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Rung, "flowspec-rate");
    EXPECT_EQ(got[0].State, "active");
    EXPECT_EQ(got[0].Gate, "auto");
    EXPECT_EQ(ParseMatch(got[0].Match).value(), (Match{.DstPrefix = "198.51.100.0/24"}));
    EXPECT_EQ(MatchJSON(ParseMatch(got[0].Match).value()), R"({"dst_prefix":"198.51.100.0/24"})");
    EXPECT_EQ(ActionJSON(ParseAction(got[0].Action).value()), r.action);
    // A substring, because by the second round the set also holds the first attack's rung, which
    // is still active.
    EXPECT_THAT(signal_.Last(), HasSubstr(std::string(R"("action":)") + r.action));
    ++n;
  }
}

// Climbing by time needs an attack that is "ongoing" and a hold-down that has passed since the
// last engagement. Each run adds one rung at most.
TEST_F(OrchestratorDb, ClimbByTimeSkipsARejectedRung) {
  auto a = newAttack("asset:api", "volumetric-bps", 1e9);
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.9"));
  auto rows = rowsOf(a->RowID);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].EngagedAt.has_value());
  // Read back from the row instead of assumed, because the hold-down is measured from the stored
  // engagement time.
  const Time engaged = *rows[0].EngagedAt;

  // Still "detected": never climbed by time.
  orch_->Reconcile({}, engaged + 1h);
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec-rate active auto"));

  setState(*a, "ongoing");
  // One second short of the 2 min hold-down, so nothing happens; the run at exactly 120 s climbs.
  // The limit is inclusive.
  orch_->Reconcile({}, engaged + 119s);
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec-rate active auto"));
  orch_->Reconcile({}, engaged + 120s);
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec-rate active auto", "rtbh proposed approve"));

  // The operator rejects rtbh; a proposed rung is no engagement, so the next
  // run climbs again, past the rejected rung.
  ASSERT_TRUE(orch_->Reject({}, engaged + 150s, rowsOf(a->RowID)[1].ID, "").has_value());
  // This is only 60 s after rtbh was proposed, yet the run climbs: the last engagement is still
  // flowspec-rate, 180 s ago. The rejected rtbh counts as had and is not offered again.
  orch_->Reconcile({}, engaged + 180s);
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec-rate active auto", "rtbh rejected approve",
                                             "flowspec proposed approve"));
  // dst-block always waits for an operator, whatever its gate says.
  orch_->Reconcile({}, engaged + 240s);
  EXPECT_THAT(summary(a->RowID),
              ElementsAre("flowspec-rate active auto", "rtbh rejected approve",
                          "flowspec proposed approve", "dst-block proposed approve"));
  // Used up.
  orch_->Reconcile({}, engaged + 300s);
  EXPECT_EQ(rowsOf(a->RowID).size(), 4u);
  // Every run pushed the set with the one active rung.
  EXPECT_EQ(
      signal_.Last(),
      set({R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.9/32"},"action":{"rate_limit_bps":1000000000}})"}));
  EXPECT_EQ(events_.Errors, 0);
}

// The same elapsed linger ends the two rows differently: the active one was in force and is
// "withdrawn", the proposed one never was and is "rejected". Both are checked one second before
// the 5 min have passed and at the moment they have.
TEST_F(OrchestratorDb, WithdrawAndRejectOnceTheLingerHasPassed) {
  auto a = newAttack("asset:web", "syn-flood");
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"));
  handle(seams::TransitionKind::kEscalation, a, ToDst("203.0.113.7"));
  const Time ended = kStart + 2h;
  setState(*a, "ended", ended);

  orch_->Reconcile({}, ended + 299s);
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec active auto", "rtbh proposed approve"));
  EXPECT_THAT(signal_.Last(), HasSubstr(R"("id":"1")"));

  logs_.Clear();
  orch_->Reconcile({}, ended + 300s);
  auto rows = rowsOf(a->RowID);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].State, "withdrawn");
  EXPECT_EQ(rows[0].Note, "attack ended; linger elapsed");
  EXPECT_EQ(rows[0].WithdrawnAt, ended + 300s);
  EXPECT_EQ(rows[1].State, "rejected");
  EXPECT_EQ(rows[1].Note, "attack ended before approval");
  EXPECT_EQ(rows[1].WithdrawnAt, ended + 300s);
  EXPECT_EQ(signal_.Last(), R"({"announcements":[]})");
  const std::string attackID = std::to_string(a->RowID);
  // ElementsAre also shows that nothing else was logged: the flowspec rung is withdrawn by leaving
  // it out of the next set, without a policy command.
  EXPECT_THAT(logs_.Lines(),
              ElementsAre("INFO respond: mitigation withdrawn id=" + std::to_string(rows[0].ID) +
                              " rung=flowspec attack=" + attackID,
                          "INFO respond: mitigation rejected id=" + std::to_string(rows[1].ID) +
                              " rung=rtbh attack=" + attackID));
  EXPECT_THAT(events_.Mitigations(), ElementsAre("active flowspec", "proposed rtbh",
                                                 "withdrawn flowspec", "rejected rtbh"));

  // With nothing live the empty set still goes out at every run.
  const size_t pushes = signal_.Bodies().size();
  // Each push replaces the service's whole set. Sending the empty one again means that a service
  // that missed the withdrawal still drops its old entries by the next run.
  orch_->Reconcile({}, ended + 1h);
  EXPECT_EQ(signal_.Bodies().size(), pushes + 1);
  EXPECT_EQ(signal_.Last(), R"({"announcements":[]})");

  // A new attack on the same target starts afresh.
  auto next = newAttack("asset:web", "syn-flood");
  // The rungs already had are counted per attack, not per target. The new attack has its own row
  // id, so the withdrawn flowspec of the first does not block it.
  handle(seams::TransitionKind::kStart, next, ToDst("203.0.113.7"), nullptr, ended + 2h);
  EXPECT_THAT(summary(next->RowID), ElementsAre("flowspec active auto"));
}

// A "bng-acl" rung is carried out by commands to the policy service instead of announcements. The
// command count grows by one at each step here, so the indexes into cmds follow the order of the
// calls.
TEST_F(OrchestratorDb, BngAclCommandsEngageReassertAndWithdraw) {
  auto cfg = respondConfig();
  cfg.Templates["syn-flood"] = {{"bng-acl", "auto"}};
  build(cfg);
  auto a = newAttack("asset:web", "syn-flood");
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"), nullptr, kStart);
  auto rows = rowsOf(a->RowID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, "active");
  const int64_t id = rows[0].ID;

  const enact::MitigateInfo engage{
      id, "bng-acl", "engage",
      enact::MitigateMatch{.DstPrefix = "203.0.113.7/32", .Proto = 6, .TCPFlags = 2}};
  auto cmds = enactor_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  const enact::Command want = enact::NewMitigateCommand("edge-1", kStart, a->RowID, "syn-flood",
                                                        engage, 1.0, ToDst("203.0.113.7"));
  // Compared in encoded form, so that everything that goes on the wire is covered at once.
  EXPECT_EQ(enact::EncodeCommand(cmds[0]).value(), enact::EncodeCommand(want).value());
  // Not announced.
  EXPECT_EQ(signal_.Last(), R"({"announcements":[]})");

  // Every reconciliation sends the same engage command again (same id).
  setState(*a, "ongoing");
  orch_->Reconcile({}, kStart + 60s);
  orch_->Reconcile({}, kStart + 120s);
  cmds = enactor_.Commands();
  ASSERT_EQ(cmds.size(), 3u);
  // The id does not depend on the time: the commands carry kStart, kStart + 60s and kStart + 120s
  // but share one id, which marks them as repeats of the same request.
  EXPECT_EQ(cmds[1].ID, want.ID);
  EXPECT_EQ(cmds[2].ID, want.ID);
  EXPECT_EQ(cmds[2].Mitigate->Op, "engage");
  EXPECT_EQ(cmds[2].TS, kStart + 120s);
  // The scope rebuilt from the row: the /32's address, no prefix.
  EXPECT_EQ(cmds[2].Scope.IP, "203.0.113.7");
  EXPECT_EQ(cmds[2].Scope.Prefix, "");

  // A failed command is logged and counted; the row stays active and the
  // next run sends it again.
  enactor_.SetScript({unexpected(Error("enact command x: dravel 503"))});
  orch_->Reconcile({}, kStart + 180s);
  EXPECT_THAT(logs_.Lines(), Contains("ERROR respond: mitigate-attack enact failed command=" +
                                      want.ID + " op=engage err=\"enact command x: dravel 503\""));
  EXPECT_EQ(events_.Errors, 1);
  enactor_.SetScript({});

  // After the end and the linger: the withdraw command goes out while the
  // row is still live (its id found), then the row is withdrawn.
  const Time ended = kStart + 1h;
  setState(*a, "ended", ended);
  // Exactly the linger after the end. The row is read as ended, so this run sends a withdraw and
  // no further engage.
  orch_->Reconcile({}, ended + 5min);
  cmds = enactor_.Commands();
  // One engage at the start, three from the reconciliations at 60, 120 and 180 s (the last of them
  // failed), and now the withdraw at index 4.
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[4].Mitigate->Op, "withdraw");
  EXPECT_EQ(cmds[4].Mitigate->MitigationID, id);
  EXPECT_EQ(cmds[4].ID, enact::NewMitigateCommand("edge-1", ended + 5min, a->RowID, "syn-flood",
                                                  {id, "bng-acl", "withdraw", engage.Match}, 1.0,
                                                  ToDst("203.0.113.7"))
                            .ID);
  // The operation is part of what makes the id, so a withdraw cannot be mistaken for a repeat of
  // the engage.
  EXPECT_NE(cmds[4].ID, want.ID);
  EXPECT_EQ(rowsOf(a->RowID)[0].State, "withdrawn");
  // Nothing more once it is withdrawn.
  orch_->Reconcile({}, ended + 10min);
  EXPECT_EQ(enactor_.Commands().size(), 5u);
}

// Dry run keeps the whole life cycle in the database, with rows going active and then withdrawn as
// usual, and holds back just the commands and pushes. One rung of each kind is used to cover both
// ways out.
TEST_F(OrchestratorDb, DryRunRecordsButSendsNothing) {
  auto cfg = respondConfig();
  cfg.DryRun = true;
  cfg.Templates["syn-flood"] = {{"bng-acl", "auto"}, {"flowspec", "auto"}};
  build(cfg);
  auto a = newAttack("asset:web", "syn-flood");
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"));
  handle(seams::TransitionKind::kEscalation, a, ToDst("203.0.113.7"));
  EXPECT_THAT(summary(a->RowID), ElementsAre("bng-acl active auto", "flowspec active auto"));
  EXPECT_THAT(logs_.Lines(),
              Contains(HasSubstr("rung=bng-acl gate=auto match.dst_prefix=203.0.113.7/32 "
                                 "match.proto=6 match.tcp_flags=2 dry_run=true")));
  setState(*a, "ongoing");
  orch_->Reconcile({}, kStart + 1min);
  setState(*a, "ended", kStart + 2min);
  // The attack ended at 2 min, so 58 min have passed, well over the linger. The rows are withdrawn
  // although no withdraw command was sent: in dry run none was due, which does not count as a
  // failed one.
  orch_->Reconcile({}, kStart + 1h);
  EXPECT_THAT(summary(a->RowID), ElementsAre("bng-acl withdrawn auto", "flowspec withdrawn auto"));
  EXPECT_THAT(enactor_.Commands(), IsEmpty());
  EXPECT_THAT(signal_.Bodies(), IsEmpty());
  EXPECT_THAT(logs_.Lines(), Not(Contains(HasSubstr("sontrel"))));
}

// With a null client the push is skipped without counting an error, while the rows are kept as
// usual.
TEST_F(OrchestratorDb, NoSignallingServiceNoPush) {
  build(respondConfig(), /*withSignal=*/false);
  auto a = newAttack("asset:web", "syn-flood");
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"));
  orch_->Reconcile({}, kStart + 1min);
  EXPECT_THAT(summary(a->RowID), ElementsAre("flowspec active auto"));
  EXPECT_THAT(signal_.Bodies(), IsEmpty());
  EXPECT_EQ(events_.Errors, 0);
}

TEST_F(OrchestratorDb, SignallingFailuresAreLoggedCountedAndHealedByTheNextPush) {
  auto a = newAttack("asset:web", "syn-flood");
  const std::string flowspec =
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true}})";

  // 204 is no success.
  signal_.Answer(204);
  handle(seams::TransitionKind::kStart, a, ToDst("203.0.113.7"));
  EXPECT_THAT(logs_.Lines(),
              Contains("ERROR respond: sontrel put failed err=\"sontrel PUT: 204 No Content: \""));
  EXPECT_EQ(events_.Errors, 1);

  // 500 with a long body: its first 512 bytes, trimmed.
  signal_.Answer(500, "\n" + std::string(600, 'e'));
  // Escalation proposes rtbh and pushes nothing, so the error count is still 1 here. The second
  // error comes from the push made by Approve.
  handle(seams::TransitionKind::kEscalation, a, ToDst("203.0.113.7"));
  const int64_t rtbhID = rowsOf(a->RowID)[1].ID;
  const std::string rtbh =
      R"({"id":")" + std::to_string(rtbhID) +
      R"(","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}})";
  ASSERT_TRUE(orch_->Approve({}, kStart + 1min, rtbhID, "").has_value());  // despite the push
  EXPECT_THAT(logs_.Lines(), Contains("ERROR respond: sontrel put failed err=\"sontrel PUT: 500 "
                                      "Internal Server Error: " +
                                      std::string(511, 'e') + "\""));
  EXPECT_EQ(events_.Errors, 2);
  // The database is the reference and the service follows it: a failed push neither undoes the
  // approval nor makes Approve fail.
  EXPECT_EQ(store_->MitigationByID({}, rtbhID)->State, "active");

  // The service goes away altogether.
  signal_.Down();
  orch_->Reconcile({}, kStart + 2min);
  EXPECT_EQ(events_.Errors, 3);
  EXPECT_THAT(logs_.Lines(), Contains(HasSubstr("ERROR respond: sontrel put failed err=\"PUT ")));

  // Back: the next push carries the whole current set.
  signal_.Answer(200);
  signal_.Up();
  const size_t before = signal_.Bodies().size();
  orch_->Reconcile({}, kStart + 3min);
  EXPECT_EQ(signal_.Bodies().size(), before + 1);
  // rtbh was approved during the failures and had never reached the service. It arrives now
  // because a push is built from the active rows, not from changes since the last one.
  EXPECT_EQ(signal_.Last(), set({flowspec, rtbh}));
  EXPECT_EQ(events_.Errors, 3);
}

TEST(OrchestratorDbDown, ReconcileSkipsTheRunAndTheNextOneWorks) {
  // A server of its own: this test stops it.
  auto pg = store::testing::PgCluster::Start();
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  auto st = store::Store::Open({}, (*pg)->Dsn(), {.MaxConns = 2});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  DbMitigationStore db(**st);
  enact::FakeEnactor enactor;
  SignalService signal;
  SontrelClient sontrel(signal.url(), "t");
  auto cfg = respondConfig();
  cfg.Templates["syn-flood"] = {{"bng-acl", "auto"}, {"flowspec", "auto"}};
  Orchestrator orch(cfg, db, enactor, &sontrel, "edge-1");
  testing::OrchestratorHookLog events;
  orch.SetHooks(events.hooks());
  LogCapture logs;

  // Stored as "ongoing" from the beginning, so that the second rung is due by time as soon as the
  // hold-down has passed.
  auto ids = (*st)->InsertAttack({}, store::AttackRow{.TargetKey = "asset:web",
                                                      .Class = "syn-flood",
                                                      .State = "ongoing",
                                                      .StartedAt = kStart,
                                                      .LastActive = kStart});
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  auto a = std::make_shared<seams::Attack>();
  a->RowID = ids->AttackID;
  a->Class = "syn-flood";
  orch.HandleTransition({}, kStart, {seams::TransitionKind::kStart, a}, ToDst("203.0.113.7"),
                        nullptr);
  ASSERT_EQ(enactor.Commands().size(), 1u);
  const size_t pushes = signal.Bodies().size();
  auto engaged = (*st)->LiveMitigations({});
  ASSERT_TRUE(engaged.has_value() && engaged->size() == 1u);
  const Time t0 = *(*engaged)[0].EngagedAt;

  ASSERT_TRUE((*pg)->Stop().has_value());
  logs.Clear();
  // Both a climb and a re-assertion are due by now, but the rows cannot be loaded. The run must
  // stop there: pushing a set built from nothing would replace the service's whole set with an
  // empty one and drop mitigations still needed.
  orch.Reconcile({}, t0 + 10min);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR respond: reconcile load failed err="));
  EXPECT_EQ(events.Errors, 1);
  EXPECT_EQ(enactor.Commands().size(), 1u);
  EXPECT_EQ(signal.Bodies().size(), pushes);

  ASSERT_TRUE((*pg)->Restart().has_value());
  logs.Clear();
  // The same time as in the failed run. The skipped work is not lost, since what is due is worked
  // out afresh from the stored rows.
  orch.Reconcile({}, t0 + 10min);
  // The connections broken by the stop must be replaced by the store without an error reaching the
  // orchestrator.
  EXPECT_THAT(logs.Lines(), Not(Contains(HasSubstr("ERROR"))));
  // Climbed after the hold-down, re-asserted the bng-acl rung and pushed.
  auto live = (*st)->LiveMitigations({});
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[1].Rung, "flowspec");
  // One command from the start and one from this re-assertion; the skipped run added none, and the
  // flowspec rung needs none.
  EXPECT_EQ(enactor.Commands().size(), 2u);
  EXPECT_THAT(signal.Last(), HasSubstr(R"("kind":"flowspec")"));
  EXPECT_EQ(events.Errors, 1);
}

}  // namespace
}  // namespace velmora::respond
