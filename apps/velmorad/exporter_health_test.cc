#include "exporter_health.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using HealthTime = std::chrono::system_clock::time_point;
const HealthTime kSeen = HealthTime(1709296490s);
constexpr size_t kRecords = size_t(ipfix::SeqUnit::kRecords);
constexpr size_t kDatagrams = size_t(ipfix::SeqUnit::kDatagrams);

SenderHealth health(std::string_view sender, uint64_t lostRecords, uint64_t lostDatagrams,
                    uint64_t restarts, std::optional<HealthTime> lastSeen) {
  SenderHealth h;
  h.sender = sender;
  h.lost[kRecords] = lostRecords;
  h.lost[kDatagrams] = lostDatagrams;
  h.reordered[kDatagrams] = lostDatagrams * 10;
  h.restarts = restarts;
  h.lastSeen = lastSeen;
  return h;
}

// A name's counts are summed over both collectors and its last datagram is
// the later of the two; names keep the first list's order.
TEST(ExporterHealth, AddsTheSecondCollectorsCountsByName) {
  std::vector<SenderHealth> ipfix = {
      health("edge", 5, 1, 1, kSeen),          // IPFIX and sFlow both
      health("core", 0, 0, 0, std::nullopt),   // sFlow only
      health("quiet", 0, 0, 0, std::nullopt),  // nothing yet
      health("v9", 0, 4, 2, kSeen + 9s),       // only the first has seen it
  };
  const std::vector<SenderHealth> sflow = {
      health("edge", 0, 3, 1, kSeen - 5s),    health("core", 0, 2, 1, kSeen + 1s),
      health("quiet", 0, 0, 0, std::nullopt), health("v9", 0, 0, 0, std::nullopt),
      health("renamed", 0, 7, 0, kSeen),  // a name only the second lists
  };
  AddHealth(ipfix, sflow);
  struct Want {
    std::string_view sender;
    uint64_t lostRecords, lostDatagrams, restarts;
    std::optional<HealthTime> lastSeen;
  };
  const Want want[] = {
      {"edge", 5, 4, 2, kSeen},    {"core", 0, 2, 1, kSeen + 1s}, {"quiet", 0, 0, 0, std::nullopt},
      {"v9", 0, 4, 2, kSeen + 9s}, {"renamed", 0, 7, 0, kSeen},
  };
  ASSERT_EQ(ipfix.size(), std::size(want));
  for (size_t i = 0; i < ipfix.size(); ++i) {
    SCOPED_TRACE(want[i].sender);
    EXPECT_EQ(ipfix[i].sender, want[i].sender);
    EXPECT_EQ(ipfix[i].lost[kRecords], want[i].lostRecords);
    EXPECT_EQ(ipfix[i].lost[kDatagrams], want[i].lostDatagrams);
    EXPECT_EQ(ipfix[i].reordered[kDatagrams], want[i].lostDatagrams * 10);
    EXPECT_EQ(ipfix[i].restarts, want[i].restarts);
    EXPECT_EQ(ipfix[i].lastSeen, want[i].lastSeen);
  }
}

}  // namespace
}  // namespace velmora::daemon
