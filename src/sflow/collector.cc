/*
 * Turns sFlow datagrams from listed agents into flow records on a shared queue. NewSflowCollector
 * opens the socket and fills the allow-list; Run then has the reader pass each datagram to handle,
 * which finds the sender, decodes, counts, lets track follow the sequence number and queues the
 * records. The counts sit in per-name rows as relaxed atomics, so other threads can read them
 * while the loop writes, though figures read together need not belong to the same instant.
 */
#include "sflow/collector.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "ipfix/udp_socket.h"

namespace velmora::sflow {

Result<std::unique_ptr<Collector>> NewSflowCollector(std::string_view listen,
                                                     std::span<const SenderEntry> senders,
                                                     BoundedQueue<FlowRecord>& queue,
                                                     CollectorOptions opts) {
  // Checks the addresses before a socket is opened, so a bad entry fails with nothing to close.
  // The parsed list is not kept; SetSenders below builds the table.
  if (auto addrs = ipfix::ParseSenderAddresses(senders); !addrs) return Fail(addrs.error());
  auto fd = ipfix::OpenUdpSocket(listen, opts.rcvbuf);
  if (!fd) return Fail(fd.error());
  // From here the collector owns the socket; its destructor closes it on failure.
  std::unique_ptr<Collector> c(new Collector(*fd, queue, std::move(opts.onHeader)));
  c->port_ = ipfix::BoundPort(c->fd_);
  c->rcvbuf_ = ipfix::ReceiveBufferSize(c->fd_);

  if (auto st = c->SetSenders(senders); !st) return Fail(st.error());
  return c;
}

Status Collector::SetSenders(std::span<const SenderEntry> senders) { return senders_.Set(senders); }

Collector::~Collector() { closeSocket(); }

std::vector<Collector::ErrorCount> Collector::Errors() const {
  std::vector<ErrorCount> out;
  senders_.ForEachRow([&out](const row& r) {
    for (size_t f = 0; f < kFaults; ++f) {
      const uint64_t n = r.errors[f].load(std::memory_order_relaxed);
      if (n > 0) out.push_back({r.name, Fault(f), n});
    }
  });
  return out;
}

std::vector<Collector::SenderCount> Collector::CounterSamples() const {
  std::vector<SenderCount> out;
  senders_.ForEachRow([&out](const row& r) {
    const uint64_t n = r.counterSamples.load(std::memory_order_relaxed);
    if (n > 0) out.push_back({r.name, n});
  });
  return out;
}

// Walks the table in force, not ForEachRow as Errors does, so a name no longer listed drops out
// here although its row is kept.
std::vector<Collector::SamplingRate> Collector::SamplingRates() const {
  std::vector<SamplingRate> out;
  const auto t = senders_.Get();
  if (!t) return out;
  for (const row* r : t->rows) {
    const uint32_t rate = r->rate.load(std::memory_order_relaxed);
    if (rate > 0) out.push_back({r->name, rate});
  }
  return out;
}

std::vector<Collector::Health> Collector::ExporterHealth() const {
  std::vector<Health> out;
  const auto t = senders_.Get();
  if (!t) return out;
  out.reserve(t->rows.size());
  for (const row* r : t->rows) {
    Health h;
    h.sender = r->name;
    // A row past the tracker's capacity has no sequence counts: its losses, reorderings and
    // restarts stay at their defaults, and only lastSeen can still be filled.
    if (r->index < tracker_.Senders()) {
      for (size_t u = 0; u < ipfix::kSeqUnits; ++u) {
        h.lost[u] = tracker_.Lost(r->index, ipfix::SeqUnit(u));
        h.reordered[u] = tracker_.Reordered(r->index, ipfix::SeqUnit(u));
      }
      h.restarts = tracker_.Restarts(r->index);
    }
    if (const int64_t ms = r->lastSeenMs.load(std::memory_order_relaxed); ms != 0) {
      h.lastSeen = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    }
    out.push_back(h);
  }
  return out;
}

void Collector::closeSocket() {
  // Setting fd_ to -1 lets the destructor call this again after a cancelled Run without closing a
  // descriptor number that may since have been reused.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Collector::Run(std::stop_token stop) {
  if (fd_ < 0) return Fail(kCanceled);  // an earlier run was cancelled and closed the socket
  // The names of unlisted senders go to the log from a thread of their own.
  std::jthread reporter = unlisted_.Start("velmora-sfl-unl");
  // One vector serves the whole run so that its storage can be reused. handle does not empty it,
  // and relies on Decode to start it afresh.
  std::vector<FlowRecord> records;
  Status result = reader_.Run(fd_, stop,
                              [&](const IpAddr& source, uint16_t, std::span<const uint8_t> datagram,
                                  std::chrono::system_clock::time_point arrival) {
                                return handle(source, datagram, arrival, records, stop);
                              });
  // After a read error the socket stays open until the destructor; only cancellation closes it
  // here.
  if (!result && result.error().Is(kCanceled)) closeSocket();
  return result;
}

bool Collector::handle(const IpAddr& source, std::span<const uint8_t> datagram,
                       std::chrono::system_clock::time_point arrival,
                       std::vector<FlowRecord>& records, std::stop_token stop) {
  // The allow-list in force: re-read only after SetSenders.
  const ipfix::AllowList<row>::Table& table = senders_.Refresh(sendersInUse_);
  auto it = table.byAddr.find(source);
  if (it == table.byAddr.end()) {
    // An unlisted source is counted and noted before any decoding, and returning true keeps the
    // read loop going.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    unlisted_.Note(source);
    return true;
  }
  const sender& s = it->second;
  row& r = *s.r;
  // Stored before decoding, so a malformed datagram still shows that the sender is alive.
  r.lastSeenMs.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(arrival.time_since_epoch()).count(),
      std::memory_order_relaxed);
  // Records get the arrival time cut to whole seconds, so 12:00:05.900 becomes 12:00:05, while the
  // hook below gets the full time.
  const Report rep =
      Decode(r.name, std::chrono::floor<std::chrono::seconds>(arrival), datagram, records);
  for (size_t f = 0; f < kFaults; ++f) {
    if (rep.faults[f] > 0) r.errors[f].fetch_add(rep.faults[f], std::memory_order_relaxed);
  }
  if (rep.counterSamples > 0) {
    r.counterSamples.fetch_add(rep.counterSamples, std::memory_order_relaxed);
  }
  if (rep.headerRead) {
    track(r, rep.header);
    if (onHeader_) onHeader_(r.name, rep.header, arrival);
  }
  // A datagram that gave no records, such as one with counter samples only, ends here and leaves
  // the sender's rate as it was.
  if (records.empty()) return true;
  // A configured rate overrides what the agent announced.
  if (s.samplingRate > 0) {
    for (FlowRecord& rec : records) rec.SamplingRate = s.samplingRate;
  }
  // Taken after the override, so a configured rate is what gets reported. Without one the last
  // record wins: rates of 1000 and then 2000 leave 2000.
  r.rate.store(records.back().SamplingRate, std::memory_order_relaxed);
  // A false from Put, when stop ends the wait for room, is passed on to end the read loop.
  return out_.Put(std::span<const FlowRecord>(records), stop);
}

void Collector::track(const row& r, const DatagramHeader& h) {
  // Names beyond what the tracker keeps counts for (thousands of renames by
  // reloads) are not followed.
  if (r.index >= tracker_.Senders()) return;
  // Nothing learned from an agent's datagrams outlives its restart, so the
  // step needs no work between the two calls.
  const ipfix::SequenceTracker::Step step = tracker_.Observe(
      ipfix::StreamKey{.sender = uint32_t(r.index), .domain = h.SubAgent, .agent = h.Agent},
      ipfix::SeqUnit::kDatagrams, h.Sequence, h.UptimeMs);
  // An sFlow agent raises its sequence number by one per datagram, so this datagram accounts for
  // exactly one unit.
  tracker_.Carried(step, 1);
}

Status Collector::HandleForTesting(const IpAddr& source, std::span<const uint8_t> datagram,
                                   std::stop_token stop) {
  // Starts empty on each call, unlike the vector Run shares between datagrams, and the current
  // time stands for the arrival.
  std::vector<FlowRecord> records;
  if (!handle(source, datagram, std::chrono::system_clock::now(), records, stop)) {
    return Fail(kCanceled);
  }
  return {};
}

}  // namespace velmora::sflow
