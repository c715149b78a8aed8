// AllowList: the configured senders a collector accepts datagrams from, by
// source address, with their names and counts. Shared by the collectors of
// every flow format.
//
// Each sender name has one row of counts (Row, the collector's own type),
// made the first time the name is listed and kept until the list goes: the
// rows are what records' sender names view, and what a name's counts are
// read from after a reload renamed or dropped it. Set builds an immutable
// table (address to row and configured sampling rate; the distinct rows in
// configuration order) and publishes it; the read loop picks it up with its
// Reader at its next datagram, so the per-datagram path takes no lock. A
// later entry with the same address replaces an earlier one. A configured
// sampling rate is stored in its row's `rate` when the table is set.
//
// Row is constructed from (std::string name, size_t index), index being the
// order made, and has members `const std::string name` and
// `std::atomic<uint32_t> rate`.
//
// Thread-safety: Set, Get and ForEachRow from any thread; a Reader belongs to
// one thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "base/ip.h"
#include "base/published.h"

namespace velmora::ipfix {

// One allow-list entry: the exporter's source address and its name.
struct SenderEntry {
  std::string IP;
  std::string Name;
  uint32_t SamplingRate = 0;  // 0: the rate the exporter announces
};

// The entries' addresses, parsed, in order. Errors: "sender %q: %w".
Result<std::vector<IpAddr>> ParseSenderAddresses(std::span<const SenderEntry> senders);

template <class Row>
class AllowList {
 public:
  // An allow-listed sender: the row of its name and its configured sampling
  // rate (0: none).
  struct Sender {
    Row* r;
    uint32_t samplingRate;
  };
  // One allow-list, immutable once published.
  struct Table {
    absl::flat_hash_map<IpAddr, Sender> byAddr;
    std::vector<const Row*> rows;  // distinct names, in configuration order
  };
  using Reader = typename Published<Table>::Reader;

  // Builds and publishes the table of senders. Fails with "sender %q: %w"
  // and then changes nothing.
  Status Set(std::span<const SenderEntry> senders) {
    auto addrs = ParseSenderAddresses(senders);
    if (!addrs) return Fail(addrs.error());
    auto t = std::make_shared<Table>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < senders.size(); ++i) {
        const SenderEntry& s = senders[i];
        auto made = std::find_if(rows_.begin(), rows_.end(),
                                 [&](const std::unique_ptr<Row>& r) { return r->name == s.Name; });
        if (made == rows_.end()) {
          rows_.push_back(std::make_unique<Row>(s.Name, rows_.size()));
          made = rows_.end() - 1;
        }
        Row* r = made->get();
        if (std::find(t->rows.begin(), t->rows.end(), r) == t->rows.end()) t->rows.push_back(r);
        t->byAddr.insert_or_assign((*addrs)[i], Sender{r, s.SamplingRate});
      }
    }
    for (const auto& [ip, s] : t->byAddr) {
      if (s.samplingRate > 0) s.r->rate.store(s.samplingRate, std::memory_order_relaxed);
    }
    table_.Set(std::move(t));
    return {};
  }

  // The table in force (null before the first Set).
  std::shared_ptr<const Table> Get() const { return table_.Get(); }
  // The read loop's table, as of its latest datagram.
  const Table& Refresh(Reader& reader) const {
    reader.Refresh(table_);
    return *reader.get();
  }

  // Calls f(const Row&) for every row ever made, in the order made.
  template <class F>
  void ForEachRow(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::unique_ptr<Row>& r : rows_) f(std::as_const(*r));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Row>> rows_;  // guarded by mu_ (the rows themselves are not)
  Published<Table> table_;
};

}  // namespace velmora::ipfix
