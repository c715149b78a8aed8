#include "ipfix/collector.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "ipfix/udp_socket.h"

namespace velmora::ipfix {
namespace {

// The version field of a datagram that has a header.
uint16_t be16At(std::span<const uint8_t> d) {
  return d.size() >= 2 ? uint16_t(d[0] << 8 | d[1]) : 0;
}

}  // namespace

Status CheckCollectorSettings(std::string_view listen, std::span<const SenderEntry> senders) {
  if (auto st = CheckListenAddress(listen); !st) return st;
  if (auto addrs = ParseSenderAddresses(senders); !addrs) return Fail(addrs.error());
  return {};
}

Result<std::unique_ptr<Collector>> NewCollector(std::string_view listen,
                                                std::span<const SenderEntry> senders,
                                                BoundedQueue<FlowRecord>& queue,
                                                CollectorOptions opts) {
  auto fd = OpenUdpSocket(listen, opts.rcvbuf);
  if (!fd) return Fail(fd.error());
  // From here the collector owns the socket; its destructor closes it on failure.
  std::unique_ptr<Collector> c(new Collector(*fd, queue));
  c->port_ = BoundPort(c->fd_);
  c->rcvbuf_ = ReceiveBufferSize(c->fd_);

  c->tracker_ = std::make_unique<SequenceTracker>(Collector::kTrackedNames);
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

std::vector<Collector::SamplingRate> Collector::SamplingRates() const {
  std::vector<SamplingRate> out;
  const auto t = senders_.Get();
  if (!t) return out;
  out.reserve(t->rows.size());
  for (const row* r : t->rows) {
    out.push_back({r->name, r->rate.load(std::memory_order_relaxed)});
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
    if (r->index < tracker_->Senders()) {
      for (size_t u = 0; u < kSeqUnits; ++u) {
        h.lost[u] = tracker_->Lost(r->index, SeqUnit(u));
        h.reordered[u] = tracker_->Reordered(r->index, SeqUnit(u));
      }
      h.restarts = tracker_->Restarts(r->index);
    }
    h.unknownSamplers = r->unknownSamplers.load(std::memory_order_relaxed);
    if (const int64_t ms = r->lastSeenMs.load(std::memory_order_relaxed); ms != 0) {
      h.lastSeen = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    }
    out.push_back(h);
  }
  return out;
}

void Collector::closeSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Collector::Run(std::stop_token stop) {
  if (fd_ < 0) return Fail(kCanceled);  // an earlier run was cancelled and closed the socket
  // The names of unlisted senders go to the log from a thread of their own;
  // it writes what is left and ends when this run returns.
  std::jthread reporter = unlisted_.Start("velmora-unlisted");
  std::vector<FlowRecord> records;
  Status result =
      reader_.Run(fd_, stop,
                  [&](const IpAddr& source, uint16_t port, std::span<const uint8_t> datagram,
                      std::chrono::system_clock::time_point arrival) {
                    return handle(source, port, datagram, arrival, records, stop);
                  });
  if (!result && result.error().Is(kCanceled)) closeSocket();
  return result;
}

std::optional<SequenceTracker::Step> Collector::observe(const sender& s, uint16_t sourcePort,
                                                        std::span<const uint8_t> datagram) {
  const std::optional<MessageHeader> h = PeekHeader(datagram);
  if (!h) return std::nullopt;
  const bool v9 = h->version == 9;
  // Names beyond what the tracker keeps counts for (thousands of renames by
  // reloads) are not followed.
  if (s.r->index >= tracker_->Senders()) return std::nullopt;
  SequenceTracker::Step step = tracker_->Observe(
      StreamKey{.sender = uint32_t(s.r->index), .domain = h->domain, .port = sourcePort},
      v9 ? SeqUnit::kDatagrams : SeqUnit::kRecords, h->sequence,
      v9 ? std::optional<uint32_t>(h->uptimeMs) : std::nullopt);
  if (step.verdict == SequenceTracker::Verdict::kRestart) {
    decoder_.Forget(s.r->name, h->domain);
  }
  return step;
}

bool Collector::handle(const IpAddr& source, uint16_t sourcePort, std::span<const uint8_t> datagram,
                       std::chrono::system_clock::time_point arrival,
                       std::vector<FlowRecord>& records, std::stop_token stop) {
  // The allow-list in force: re-read only after SetSenders.
  const AllowList<row>::Table& table = senders_.Refresh(sendersInUse_);
  auto it = table.byAddr.find(source);
  if (it == table.byAddr.end()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    unlisted_.Note(source);
    return true;
  }
  row& r = *it->second.r;
  r.lastSeenMs.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(arrival.time_since_epoch()).count(),
      std::memory_order_relaxed);
  const std::optional<SequenceTracker::Step> step = observe(it->second, sourcePort, datagram);
  // A datagram that fails to decode is dropped whole, with any records
  // decoded before the fault.
  const Decoder::Report rep = decoder_.Decode(r.name, datagram, records);
  if (step) {
    // A v9 sequence counts datagrams; an IPFIX one counts data records, known
    // only when every data set of the message could be read.
    std::optional<uint32_t> units;
    if (be16At(datagram) == 9) {
      units = 1;
    } else if (rep.status && rep.unknownTemplateSets == 0 && rep.badFieldLengthSets == 0) {
      units = rep.dataRecords;
    }
    tracker_->Carried(*step, units);
  }
  if (rep.unknownSamplerRecords > 0) {
    r.unknownSamplers.fetch_add(rep.unknownSamplerRecords, std::memory_order_relaxed);
  }
  if (!rep.status) {
    countError(r, rep.fault, 1);
    return true;
  }
  if (rep.unknownTemplateSets > 0) {
    countError(r, Fault::kUnknownTemplate, rep.unknownTemplateSets);
  }
  if (rep.badFieldLengthSets > 0) {
    countError(r, Fault::kBadFieldLength, rep.badFieldLengthSets);
  }
  if (records.empty()) return true;
  // A configured rate overrides what the exporter announced.
  if (const uint32_t rate = it->second.samplingRate; rate > 0) {
    for (FlowRecord& rec : records) rec.SamplingRate = rate;
  }
  r.rate.store(records.back().SamplingRate, std::memory_order_relaxed);
  return out_.Put(std::span<const FlowRecord>(records), stop);
}

Status Collector::HandleForTesting(const IpAddr& source, std::span<const uint8_t> datagram,
                                   std::stop_token stop, uint16_t sourcePort) {
  std::vector<FlowRecord> records;
  if (!handle(source, sourcePort, datagram, std::chrono::system_clock::now(), records, stop)) {
    return Fail(kCanceled);
  }
  return {};
}

}  // namespace velmora::ipfix
