/*
 * Tests the metrics registry from the outside: a test builds its own registry with New from a set
 * of value functions, drives it through the event hooks, the public counters or the Set...Gauges
 * calls, and checks the text that Exposition renders. Most expectations are literal exposition
 * text, so metric names, help strings, label order and number format are all pinned here. Value
 * functions often capture locals by reference; those locals are declared before the registry so
 * that they outlive it. The death tests cover misuse that aborts the process, and the last test
 * scrapes while other threads count.
 */
#include "metrics/metrics.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"
#include "metrics/epoch.h"

namespace velmora::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Base set of value functions that tests copy and then override by member name. The initialisers
// are positional, so they depend on the member order of ValueFuncs: window keys 7, evicted 2,
// IPFIX dropped 5, table rows 0, table epoch NaN. The values differ so that swapped wiring shows
// up in the exposition.
ValueFuncs fixedFuncs() {
  return {[] { return 7.0; },
          [] { return 2.0; },
          [] { return 5.0; },
          [] { return 0.0; },
          [] { return kNaN; },
          nullptr,
          nullptr};
}

// Uses EXPECT because ASSERT cannot return from a function that gives a value. A failed scrape is
// reported here with its error and yields an empty string, so the caller's positive checks fail as
// well.
std::string scrape(const Metrics& m) {
  auto text = m.Exposition();
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(Metrics, FreshRegistryExposition) {
  auto m = New(fixedFuncs());
  // Compares the whole text, not fragments, so this fails when a metric is added, renamed or
  // reordered. Families come sorted by name, whole numbers print without a decimal point, and
  // label families that have no series yet are missing entirely, HELP and TYPE lines included.
  EXPECT_EQ(scrape(*m),
            "# HELP velmora_build_info Always 1; the running build's version as a label.\n"
            "# TYPE velmora_build_info gauge\n"
            "velmora_build_info{version=\"" +
                std::string(kVersion) +
                "\"} 1\n"
                "# HELP velmora_enact_errors_total Enactor delivery failures.\n"
                "# TYPE velmora_enact_errors_total counter\n"
                "velmora_enact_errors_total 0\n"
                "# HELP velmora_flows_foreign_total Flows matching neither srcSpace nor dstSpace.\n"
                "# TYPE velmora_flows_foreign_total counter\n"
                "velmora_flows_foreign_total 0\n"
                "# HELP velmora_group_poll_errors_total Enrichment /v0/groups poll failures.\n"
                "# TYPE velmora_group_poll_errors_total counter\n"
                "velmora_group_poll_errors_total 0\n"
                "# HELP velmora_group_table_epoch_seconds Unix seconds parsed from the current "
                "enrichment table's epoch (RFC3339); NaN if absent or unparseable.\n"
                "# TYPE velmora_group_table_epoch_seconds gauge\n"
                "velmora_group_table_epoch_seconds NaN\n"
                "# HELP velmora_group_table_rows Rows in the current enrichment group table.\n"
                "# TYPE velmora_group_table_rows gauge\n"
                "velmora_group_table_rows 0\n"
                "# HELP velmora_ipfix_dropped_total Messages dropped from unknown senders.\n"
                "# TYPE velmora_ipfix_dropped_total counter\n"
                "velmora_ipfix_dropped_total 5\n"
                "# HELP velmora_respond_errors_total Respond-layer reconcile/enact failures.\n"
                "# TYPE velmora_respond_errors_total counter\n"
                "velmora_respond_errors_total 0\n"
                "# HELP velmora_sflow_dropped_total sFlow datagrams dropped from unknown senders.\n"
                "# TYPE velmora_sflow_dropped_total counter\n"
                "velmora_sflow_dropped_total 0\n"
                "# HELP velmora_socket_drops_total Datagrams the kernel dropped because the "
                "collector's receive buffer was full.\n"
                "# TYPE velmora_socket_drops_total counter\n"
                "velmora_socket_drops_total 0\n"
                "# HELP velmora_ticks_skipped_total Ticks skipped because the previous tick was "
                "still running.\n"
                "# TYPE velmora_ticks_skipped_total counter\n"
                "velmora_ticks_skipped_total 0\n"
                "# HELP velmora_window_evicted_total Keys evicted by the memory bound.\n"
                "# TYPE velmora_window_evicted_total counter\n"
                "velmora_window_evicted_total 2\n"
                "# HELP velmora_window_keys Active keys in the window store.\n"
                "# TYPE velmora_window_keys gauge\n"
                "velmora_window_keys 7\n");
}

TEST(Metrics, LabelFamiliesAppearAtFirstIncrement) {
  auto m = New(fixedFuncs());
  auto h = m->Hooks();
  const std::string before = scrape(*m);
  // The first five families are counters that get a series at their first increment. The IPFIX
  // errors come from a value function instead, and the fixed set supplies none.
  for (const char* name : {"velmora_flows_total", "velmora_findings_total",
                           "velmora_commands_total", "velmora_attack_transitions_total",
                           "velmora_mitigation_events_total", "velmora_ipfix_errors_total"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(before, Not(HasSubstr(name)));
  }
  h.OnFinding("scan");
  const std::string after = scrape(*m);
  EXPECT_THAT(after, HasSubstr("# HELP velmora_findings_total Detector fires, by class.\n"
                               "# TYPE velmora_findings_total counter\n"
                               "velmora_findings_total{class=\"scan\"} 1\n"));
  // Counting in one family must not bring out another one that is still empty.
  EXPECT_THAT(after, Not(HasSubstr("velmora_flows_total")));
}

// Labelled value functions: one sample per series they give, read at every
// scrape; the skipped-tick count likewise.
TEST(Metrics, FunctionBackedSeries) {
  std::atomic<int> decodeErrors{0};
  ValueFuncs fns = fixedFuncs();
  fns.TicksSkipped = [] { return 3.0; };
  fns.IpfixErrors = [&] {
    std::vector<SeriesValue> out;
    // Label values are given in the order sender, reason, but the exposition prints labels sorted
    // by name, so reason comes first. This series exists only once the count is above zero.
    if (decodeErrors > 0) out.push_back({{"edge-1", "bad-version"}, double(decodeErrors)});
    out.push_back({{"edge 2", "unknown-template"}, 7});
    return out;
  };
  fns.SamplingRate = [] { return std::vector<SeriesValue>{{{"edge-1"}, 1}, {{"edge-3"}, 1000}}; };
  fns.SflowErrors = [] { return std::vector<SeriesValue>{{{"switch-1", "bad-packet-header"}, 4}}; };
  fns.SflowCounterSamples = [] { return std::vector<SeriesValue>{{{"switch-1"}, 12}}; };
  fns.SflowDropped = [] { return 5.0; };
  auto m = New(std::move(fns));
  // The expected text joins the TYPE line directly to the unknown-template sample. A bad-version
  // sample would stand between the two, so the match also proves that the function's missing
  // series is not printed as zero.
  EXPECT_THAT(scrape(*m), HasSubstr("# HELP velmora_ipfix_errors_total IPFIX input from "
                                    "configured senders that could not be decoded, by sender "
                                    "and reason.\n"
                                    "# TYPE velmora_ipfix_errors_total counter\n"
                                    "velmora_ipfix_errors_total{reason=\"unknown-template\","
                                    "sender=\"edge 2\"} 7\n"));
  // Only the atomic changes; the same registry must show the new series at the next scrape without
  // being told.
  decodeErrors = 2;
  const std::string text = scrape(*m);
  EXPECT_THAT(
      text, HasSubstr("velmora_ipfix_errors_total{reason=\"bad-version\",sender=\"edge-1\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("velmora_ticks_skipped_total 3\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE velmora_sampling_rate gauge\n"
                              "velmora_sampling_rate{sender=\"edge-1\"} 1\n"
                              "velmora_sampling_rate{sender=\"edge-3\"} 1000\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE velmora_sflow_errors_total counter\n"
                              "velmora_sflow_errors_total{reason=\"bad-packet-header\","
                              "sender=\"switch-1\"} 4\n"));
  // The member is called SflowCounterSamples, but its series are exported under the name
  // velmora_sflow_skipped_samples_total.
  EXPECT_THAT(text, HasSubstr("velmora_sflow_skipped_samples_total{sender=\"switch-1\"} 12\n"));
  EXPECT_THAT(text, HasSubstr("velmora_sflow_dropped_total 5\n"));
}

TEST(Metrics, HooksCountTheirEvents) {
  // One case: the hook call to make and the exact sample line it must produce.
  struct Row {
    std::string name;
    std::function<void(events::EventHooks&)> act;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"flow", [](auto& h) { h.OnFlow("edge-1", 1); },
       "velmora_flows_total{sender=\"edge-1\"} 1\n"},
      {"finding", [](auto& h) { h.OnFinding("smtp"); },
       "velmora_findings_total{class=\"smtp\"} 1\n"},
      {"command", [](auto& h) { h.OnCommand("applied"); },
       "velmora_commands_total{outcome=\"applied\"} 1\n"},
      {"error", [](auto& h) { h.OnError(); }, "velmora_enact_errors_total 1\n"},
      {"foreign", [](auto& h) { h.OnForeign(); }, "velmora_flows_foreign_total 1\n"},
      {"transition", [](auto& h) { h.OnTransition("start"); },
       "velmora_attack_transitions_total{kind=\"start\"} 1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh registry for each row keeps the expected count at 1 and stops one hook's series from
    // satisfying another row's check.
    auto m = New(fixedFuncs());
    auto h = m->Hooks();
    r.act(h);
    EXPECT_THAT(scrape(*m), HasSubstr(r.line));
  }
}

TEST(Metrics, SameSenderSharesOneSeries) {
  auto m = New(fixedFuncs());
  auto h = m->Hooks();
  // Both hook records must write to the same registry, not to counts of their own.
  auto other = m->Hooks();  // a second record, e.g. of another pipeline
  h.OnFlow("edge-1", 1);
  h.OnFlow("edge-2", 1);
  other.OnFlow("edge-1", 1);
  // A temporary string instead of a literal: the series is found by the text of the sender, not by
  // its address.
  h.OnFlow(std::string("edge-1"), 1);
  const std::string text = scrape(*m);
  // edge-1 gets 3: two flows through h and one through the second record.
  EXPECT_THAT(text, HasSubstr("velmora_flows_total{sender=\"edge-1\"} 3\n"
                              "velmora_flows_total{sender=\"edge-2\"} 1\n"));
  EXPECT_EQ(m->Flows.Value({"edge-1"}), 3);
  EXPECT_EQ(m->Flows.Value({"edge-3"}), 0);
  // Reading a missing series does not create it.
  EXPECT_THAT(scrape(*m), Not(HasSubstr("edge-3")));
}

TEST(Metrics, DaemonWiredCounters) {
  auto m = New(fixedFuncs());
  // Label values go by position, state first and then rung. Swapping them would still compile and
  // count, only under the wrong labels.
  m->MitigationEvents.Inc({"active", "flowspec-rate"});
  m->MitigationEvents.Inc({"active", "flowspec-rate"});
  m->MitigationEvents.Inc({"proposed", "blackhole"});
  m->RespondErrors.Inc();
  m->GroupPollErrors.Inc();
  m->GroupPollErrors.Inc();
  const std::string text = scrape(*m);
  // Series are sorted within the family: blackhole comes before flowspec-rate although it was
  // counted later.
  EXPECT_THAT(text,
              HasSubstr("velmora_mitigation_events_total{rung=\"blackhole\",state=\"proposed\"} 1\n"
                        "velmora_mitigation_events_total{rung=\"flowspec-rate\",state=\"active\"} "
                        "2\n"));
  EXPECT_THAT(text, HasSubstr("velmora_respond_errors_total 1\n"));
  EXPECT_THAT(text, HasSubstr("velmora_group_poll_errors_total 2\n"));
  EXPECT_EQ(m->MitigationEvents.Value({"active", "flowspec-rate"}), 2);
  EXPECT_EQ(m->GroupPollErrors.Value(), 2);
}

TEST(MetricsDeathTest, WrongLabelCountAborts) {
  // The threadsafe style starts the test binary anew for the dying statement instead of only
  // forking, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = New(fixedFuncs());
  // The family has two labels, state and rung, so a single value aborts with this message instead
  // of counting under an incomplete series.
  EXPECT_DEATH(m->MitigationEvents.Inc({"active"}), "wrong number of label values");
}

TEST(Metrics, AttackGaugesOnlyAfterSetAttackGauges) {
  auto m = New(fixedFuncs());
  // The bare prefix also matches velmora_attacks_open and velmora_attack_transitions_total; the
  // latter is absent because no transition has been counted.
  EXPECT_THAT(scrape(*m), Not(HasSubstr("velmora_attack")));
  m->SetAttackGauges([] { return 12.0; }, [] { return 3.0; });
  const std::string text = scrape(*m);
  EXPECT_THAT(text,
              HasSubstr("# HELP velmora_attack_keys Active keys in the attack-axis window "
                        "store.\n# TYPE velmora_attack_keys gauge\nvelmora_attack_keys 12\n"));
  EXPECT_THAT(text, HasSubstr("# HELP velmora_attacks_open Attack episodes currently tracked (any "
                              "non-ended state).\n# TYPE velmora_attacks_open gauge\n"
                              "velmora_attacks_open 3\n"));
}

TEST(Metrics, ConfigGaugesOnlyAfterSetConfigGauges) {
  auto m = New(fixedFuncs());
  EXPECT_THAT(scrape(*m), Not(HasSubstr("velmora_config")));
  std::atomic<double> ok = 1;
  m->SetConfigGauges([&] { return ok.load(); }, [] { return 1766016000.0; });
  EXPECT_THAT(scrape(*m), HasSubstr("# TYPE velmora_config_last_reload_successful gauge\n"
                                    "velmora_config_last_reload_successful 1\n"));
  // The gauge reads the atomic at scrape time, so a later failed reload shows without another
  // SetConfigGauges call.
  ok = 0;
  const std::string text = scrape(*m);
  EXPECT_THAT(text, HasSubstr("velmora_config_last_reload_successful 0\n"));
  // The timestamp must print as plain digits, not in exponent form such as 1.766016e+09.
  EXPECT_THAT(text, HasSubstr("# TYPE velmora_config_last_reload_success_timestamp_seconds gauge\n"
                              "velmora_config_last_reload_success_timestamp_seconds 1766016000\n"));
}

TEST(MetricsDeathTest, SecondSetConfigGaugesAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = New(fixedFuncs());
  // Empty functions still register the gauges, so this first call is enough to make the second one
  // abort.
  m->SetConfigGauges(nullptr, nullptr);
  EXPECT_DEATH(m->SetConfigGauges(nullptr, nullptr), "registered twice");
}

TEST(MetricsDeathTest, SecondSetAttackGaugesAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = New(fixedFuncs());
  m->SetAttackGauges(nullptr, nullptr);
  EXPECT_DEATH(m->SetAttackGauges(nullptr, nullptr), "registered twice");
}

TEST(Metrics, ValueFunctionsRunAtEveryScrape) {
  std::atomic<int> keys = 1;
  std::atomic<int> calls = 0;
  ValueFuncs f = fixedFuncs();
  f.WindowKeys = [&] {
    ++calls;
    return static_cast<double>(keys.load());
  };
  // The fraction .75 of the epoch must not show in the sample: 12:00:00.75 on that day is expected
  // as 1717243200.
  f.GroupTableEpoch = [] { return EpochSeconds("2024-06-01T12:00:00.75Z"); };
  auto m = New(std::move(f));
  EXPECT_THAT(scrape(*m), HasSubstr("velmora_window_keys 1\n"));
  keys = 40000;
  const std::string text = scrape(*m);
  EXPECT_THAT(text, HasSubstr("velmora_window_keys 40000\n"));
  EXPECT_THAT(text, HasSubstr("velmora_group_table_epoch_seconds 1717243200\n"));
  // Two scrapes, two calls: New does not evaluate the function, and a scrape evaluates it exactly
  // once.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Metrics, EmptyValueFunctionReadsZero) {
  auto m = New({});
  // An unset epoch function gives 0, not NaN. NaN for a missing table has to come from the
  // function itself, as in the fixed set.
  EXPECT_THAT(scrape(*m), HasSubstr("velmora_group_table_epoch_seconds 0\n"));
}

TEST(Metrics, FailingValueFunctionFailsTheScrape) {
  ValueFuncs f = fixedFuncs();
  // The explicit return type is needed: a lambda that only throws would be deduced as returning
  // void and would not convert to a function giving a double.
  f.IpfixDropped = []() -> double { throw std::runtime_error("collector gone"); };
  auto m = New(std::move(f));
  auto text = m->Exposition();
  // The exception must not leave Exposition. It comes back as an error with the "collect metrics:
  // " prefix, and no partial text is given.
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "collect metrics: collector gone");

  // The handler turns the same error into a 500 with the message in the body, so a scraper sees a
  // failed scrape rather than missing series.
  http::ServerResponse res = m->Handler()(http::ServerRequest{});
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("collect metrics: collector gone"));
}

TEST(Metrics, HandlerServesTheExposition) {
  auto m = New(fixedFuncs());
  http::ServerResponse res = m->Handler()(http::ServerRequest{});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // Two separate renders can be compared because the value functions are constant and nothing is
  // counted in between.
  EXPECT_EQ(res.body, scrape(*m));
}

// Runs promtool's linter over an exposition; gives its exit status and output.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // A writable array, since mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/velmora-metrics-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The stream takes over the descriptor, so fclose both flushes the text and closes the file.
  // That has to happen before promtool reads it.
  FILE* f = fdopen(fd, "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // popen captures standard output only, so standard error is merged in to get the linter's
  // complaints. Without promtool on the PATH the shell's failure status makes the calling test
  // fail.
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the command to end, so the file can be removed afterwards. The result is a wait
  // status rather than a plain exit code; 0 means a normal exit with code 0, and -1 stands for a
  // failed popen.
  const int status = p != nullptr ? pclose(p) : -1;
  std::remove(path);
  return {status, out};
}

TEST(Metrics, PromtoolAcceptsAFullScrape) {
  ValueFuncs fns = fixedFuncs();
  fns.IpfixErrors = [] {
    // The quotes and the newline in the sender must be escaped in the exposition. A raw newline
    // would split the sample in two and the linter would reject it.
    return std::vector<SeriesValue>{{{"router \"b\"\nline", "bad-set-length"}, 1}};
  };
  fns.SflowErrors = [] { return std::vector<SeriesValue>{{{"switch-1", "bad-sampled-ip"}, 1}}; };
  fns.SflowCounterSamples = [] { return std::vector<SeriesValue>{{{"switch-1"}, 3}}; };
  auto m = New(std::move(fns));
  m->SetAttackGauges([] { return 1.0; }, [] { return 0.0; });
  m->SetResponseGauges([] { return 2.0; });
  auto h = m->Hooks();
  h.OnFlow("edge-1", 1);
  h.OnFlow("router \"b\"\nline", 1);
  h.OnFinding("volumetric-bps");
  h.OnCommand("applied");
  h.OnError();
  h.OnForeign();
  h.OnTransition("escalation");
  m->MitigationEvents.Inc({"withdrawn", "acl"});
  m->RespondErrors.Inc();
  m->GroupPollErrors.Inc();
  const std::string text = scrape(*m);
  // All twenty-four metrics are present.
  int help = 0;
  // Stepping pos by one after a match keeps find from returning the same HELP line for ever.
  for (size_t pos = 0; (pos = text.find("# HELP ", pos)) != std::string::npos; ++pos) ++help;
  // The 24 are the 13 of a fresh registry, two attack gauges, one response gauge, five counted
  // label families and three function-backed families. Sampling rate, config and refusal metrics
  // are not set up here.
  EXPECT_EQ(help, 24);
  EXPECT_THAT(text, HasSubstr("# TYPE velmora_mitigations_pending gauge\n"
                              "velmora_mitigations_pending 2\n"));
  auto [status, out] = promtoolCheck(text);
  EXPECT_EQ(status, 0) << out << "\n" << text;
  EXPECT_EQ(out, "");
}

// Scrapes while one thread runs the hooks (as the pipeline does), another
// counts mitigations and poll errors, and the value functions read atomics
// that a third changes.
TEST(MetricsConcurrency, ScrapeWhileCounting) {
  std::atomic<int64_t> keys = 0;
  std::atomic<int64_t> dropped = 0;
  ValueFuncs f = fixedFuncs();
  // Relaxed order is enough, as the value functions need only the number itself and no other data
  // is published through it.
  f.WindowKeys = [&] { return static_cast<double>(keys.load(std::memory_order_relaxed)); };
  f.IpfixDropped = [&] { return static_cast<double>(dropped.load(std::memory_order_relaxed)); };
  auto m = New(std::move(f));
  m->SetAttackGauges([&] { return static_cast<double>(keys.load()); }, [] { return 1.0; });

  constexpr int kFlows = 20000;
  std::atomic<bool> done = false;
  std::thread pipelineTask([&, h = m->Hooks()] {
    const char* senders[] = {"edge-1", "edge-2", "edge-3"};
    for (int i = 0; i < kFlows; ++i) {
      h.OnFlow(senders[i % 3], 1);
      if (i % 10 == 0) h.OnForeign();
      // Every hundredth flow is a finding, alternating between the classes: i = 0 is a scan, 100
      // smtp, 200 a scan. That makes 200 findings, 100 of each.
      if (i % 100 == 0) h.OnFinding(i % 200 == 0 ? "scan" : "smtp");
      if (i % 1000 == 0) {
        h.OnCommand("applied");
        h.OnTransition("start");
        h.OnError();
      }
      keys.store(i, std::memory_order_relaxed);
    }
  });
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) {
      m->MitigationEvents.Inc({"active", i % 2 == 0 ? "acl" : "blackhole"});
      m->GroupPollErrors.Inc();
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread scraper([&] {
    while (!done.load()) {
      auto text = m->Exposition();
      ASSERT_TRUE(text.has_value());
      ASSERT_THAT(*text, HasSubstr("velmora_window_keys "));
    }
  });
  pipelineTask.join();
  other.join();
  // Set only after both writers are joined, so the scraper keeps going for as long as anything is
  // being counted.
  done = true;
  scraper.join();

  // The joins above order all increments before these reads, so the totals must be exact; a lost
  // update would show as a smaller number.
  EXPECT_EQ(m->Flows.Value({"edge-1"}) + m->Flows.Value({"edge-2"}) + m->Flows.Value({"edge-3"}),
            kFlows);
  // Counted at i = 0, 10, ... 19990, which is 2000 times.
  EXPECT_EQ(m->FlowsForeign.Value(), kFlows / 10);
  EXPECT_EQ(m->Findings.Value({"scan"}) + m->Findings.Value({"smtp"}), kFlows / 100);
  EXPECT_EQ(m->MitigationEvents.Value({"active", "acl"}), 1000);
  EXPECT_EQ(m->GroupPollErrors.Value(), 2000);
  EXPECT_THAT(scrape(*m), HasSubstr("velmora_ipfix_dropped_total 2000\n"));
}

}  // namespace
}  // namespace velmora::metrics
