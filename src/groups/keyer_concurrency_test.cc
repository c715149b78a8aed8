// The enrichment client swaps tables while the pipeline keys flows and the
// metrics read the table; run under ThreadSanitizer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "groups/keyer.h"

namespace velmora::groups {
namespace {

// Checks that a key's meta and its text come from the same table while 200 tables are swapped in.
// The ids run from g0 to g199, so an enrichment key must start with g whichever table was read.
TEST(KeyerConcurrency, SetTableWhileKeying) {
  auto k = Keyer::New(56, {"2001:db8::/32"});
  ASSERT_TRUE(k.has_value());
  Keyer& keyer = **k;
  const IpAddr v4 = IpAddr::Parse("10.1.2.3").value();
  const IpAddr v6 = IpAddr::Parse("2001:db8:1:2::3").value();
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      std::string id = "g" + std::to_string(i);
      auto t = BuildTable(std::to_string(i), {{id, {"10.0.0.0/8", "2001:db8:1::/48"}, "p"}});
      keyer.SetTable(*t);
    }
    done = true;
  });
  std::thread metrics([&] {
    while (!done) {
      auto t = keyer.Table();
      if (t) {
        // Every table here is built from one row with two prefixes, and Rows counts rows.
        EXPECT_EQ(t->Rows(), 1);
      }
      std::this_thread::yield();
    }
  });
  KeyBuf buf;
  while (!done) {
    Meta m = keyer.Key(v4, buf);
    if (m == kEnrichmentMeta) {
      EXPECT_EQ(buf.view().substr(0, 1), "g");
    }
    auto [key, meta] = keyer.Key(v6);
    if (meta == kEnrichmentMeta) {
      EXPECT_EQ(key.substr(0, 1), "g");
    }
  }
  writer.join();
  metrics.join();
  // The writer has been joined, so the buffer must give the last table's id even if the loop above
  // never ran.
  EXPECT_EQ(keyer.Key(v4, buf), kEnrichmentMeta);
  EXPECT_EQ(buf.view(), "g199");
}

}  // namespace
}  // namespace velmora::groups
