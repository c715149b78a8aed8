// Scrapes that run while other threads count and swap group tables, as in the
// daemon: the pipeline task calls the hooks and keys flows, the enrichment
// poller swaps the keyer's table, other tasks count mitigations, and the
// metrics listener evaluates the value functions. Run under ThreadSanitizer.
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "groups/keyer.h"
#include "groups/table.h"
#include "metrics/epoch.h"
#include "metrics/metrics.h"
#include "metrics/server.h"

namespace velmora::metrics {
namespace {

using ::testing::HasSubstr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two group table functions as the daemon wires them.
ValueFuncs funcsOver(const groups::Keyer& keyer, const std::atomic<int64_t>& windowKeys,
                     const std::atomic<int64_t>& dropped) {
  ValueFuncs f;
  f.WindowKeys = [&windowKeys] { return static_cast<double>(windowKeys.load()); };
  f.WindowEvicted = [] { return 0.0; };
  f.IpfixDropped = [&dropped] { return static_cast<double>(dropped.load()); };
  f.GroupTableRows = [&keyer] {
    auto t = keyer.Table();
    return t ? static_cast<double>(t->Rows()) : 0.0;
  };
  f.GroupTableEpoch = [&keyer] {
    auto t = keyer.Table();
    return t ? EpochSeconds(t->Epoch()) : kNaN;
  };
  return f;
}

// The value of the sample line "name value" in an exposition.
std::string sample(const std::string& text, const std::string& name) {
  const std::string prefix = "\n" + name + " ";
  size_t pos = text.find(prefix);
  if (pos == std::string::npos) return "<absent>";
  pos += prefix.size();
  return text.substr(pos, text.find('\n', pos) - pos);
}

TEST(MetricsConcurrency, GroupTableGauges) {
  auto keyer = groups::Keyer::New(48, {"2001:db8::/32"}).value();
  std::atomic<int64_t> keys = 0, dropped = 0;
  auto m = New(funcsOver(*keyer, keys, dropped));
  const std::string before = *m->Exposition();
  EXPECT_EQ(sample(before, "velmora_group_table_rows"), "0");
  EXPECT_EQ(sample(before, "velmora_group_table_epoch_seconds"), "NaN");

  keyer->SetTable(
      groups::BuildTable("2024-06-01T12:00:00.5+00:00", {{"c1", {"192.0.2.0/24"}, "gold"}})
          .value());
  const std::string one = *m->Exposition();
  EXPECT_EQ(sample(one, "velmora_group_table_rows"), "1");
  EXPECT_EQ(sample(one, "velmora_group_table_epoch_seconds"), "1717243200");

  keyer->SetTable(groups::BuildTable("e7", {}).value());
  const std::string empty = *m->Exposition();
  EXPECT_EQ(sample(empty, "velmora_group_table_rows"), "0");
  EXPECT_EQ(sample(empty, "velmora_group_table_epoch_seconds"), "NaN");
}

TEST(MetricsConcurrency, ScrapeWhileFlowsAndTableSwaps) {
  auto keyer = groups::Keyer::New(48, {"2001:db8::/32"}).value();
  std::atomic<int64_t> keys = 0, dropped = 0;
  auto m = New(funcsOver(*keyer, keys, dropped));
  m->SetAttackGauges([&keys] { return static_cast<double>(keys.load() / 2); }, [] { return 0.0; });

  auto server = StartServer("127.0.0.1:0", *m, ServerOptions(*m)).value();

  // Tables of 1 to 3 rows; even ones with a valid epoch.
  std::vector<std::shared_ptr<const groups::Table>> tables;
  for (int i = 0; i < 6; ++i) {
    std::vector<groups::Row> rows;
    for (int r = 0; r <= i % 3; ++r) {
      rows.push_back({"g" + std::to_string(r), {"10." + std::to_string(r) + ".0.0/16"}, "p"});
    }
    std::string epoch =
        i % 2 == 0 ? "2024-06-01T12:00:0" + std::to_string(i) + "Z" : "e" + std::to_string(i);
    tables.push_back(groups::BuildTable(epoch, rows).value());
  }

  // Every scrape sees one of these tables, never the empty start.
  keyer->SetTable(tables[0]);

  // The pipeline counts at least kFlows flows and goes on until the scraper
  // has made kScrapes scrapes.
  constexpr int kFlows = 30000;
  constexpr int kScrapes = 30;
  std::atomic<bool> done = false;
  int flows = 0;
  std::thread pipelineTask([&, h = m->Hooks()] {
    groups::KeyBuf buf;
    const IpAddr addrs[] = {IpAddr::Parse("10.0.1.1").value(), IpAddr::Parse("10.2.3.4").value(),
                            IpAddr::Parse("2001:db8:1::1").value()};
    int i = 0;
    for (; i < kFlows || !done.load(); ++i) {
      keyer->Key(addrs[i % 3], buf);
      h.OnFlow(i % 2 == 0 ? "edge-1" : "edge-2", 1);
      if (i % 7 == 0) h.OnForeign();
      if (i % 100 == 0) h.OnFinding("scan");
      if (i % 500 == 0) {
        h.OnCommand("applied");
        h.OnTransition("end");
        h.OnError();
      }
      keys.store(i);
    }
    flows = i;
  });
  std::thread poller([&] {
    for (int i = 0; !done.load(); ++i) {
      keyer->SetTable(tables[static_cast<size_t>(i) % tables.size()]);
      m->GroupPollErrors.Inc();
      if (i % 3 == 0) m->MitigationEvents.Inc({"active", "rtbh"});
      dropped.fetch_add(1);
      std::this_thread::yield();
    }
  });

  const std::set<std::string> rowValues = {"1", "2", "3"};
  const std::set<std::string> epochValues = {"1717243200", "1717243202", "1717243204", "NaN"};
  httplib::Client cli("127.0.0.1", server->Port());
  std::thread scraper([&] {
    for (int n = 0; n < kScrapes; ++n) {
      auto res = cli.Get("/metrics");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      const std::string rows = sample(res->body, "velmora_group_table_rows");
      const std::string epoch = sample(res->body, "velmora_group_table_epoch_seconds");
      EXPECT_TRUE(rowValues.contains(rows)) << rows;
      EXPECT_TRUE(epochValues.contains(epoch)) << epoch;
    }
    done = true;
  });
  // A second scraper without HTTP, for more scrapes in the same time.
  std::thread directScraper([&] {
    while (!done.load()) ASSERT_TRUE(m->Exposition().has_value());
  });

  scraper.join();
  directScraper.join();
  pipelineTask.join();
  poller.join();
  server->Stop();

  ASSERT_GE(flows, kFlows);
  EXPECT_EQ(m->Flows.Value({"edge-1"}), (flows + 1) / 2);
  EXPECT_EQ(m->Flows.Value({"edge-2"}), flows / 2);
  EXPECT_EQ(m->FlowsForeign.Value(), (flows + 6) / 7);
  EXPECT_EQ(m->Findings.Value({"scan"}), (flows + 99) / 100);
  EXPECT_EQ(m->Transitions.Value({"end"}), (flows + 499) / 500);
  EXPECT_THAT(*m->Exposition(),
              HasSubstr("velmora_window_keys " + std::to_string(flows - 1) + "\n"));
}

}  // namespace
}  // namespace velmora::metrics
