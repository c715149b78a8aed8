#include "sflow/collector.h"

#include "base/errno_text.h"
#include "base/log.h"
#include "ipfix/udp_socket.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace velmora::sflow {
namespace {

constexpr size_t kReceiveBufferLen = 65535;
// The most datagrams one read takes.
constexpr size_t kReadBatch = 32;
// How long the reader pauses after it found the socket empty (as the IPFIX
// collector does): a few datagrams gather for the next read.
constexpr auto kDryPause = std::chrono::microseconds(200);

void logUnlisted(const ipfix::UnlistedNotice& n) {
  log::Attrs attrs = {{"sender", n.source}, {"format", "sflow"}};
  if (n.unnamed > 0) attrs.push_back({"unnamed", n.unnamed});
  log::Warn("datagram from an unlisted sender dropped", attrs);
}

}  // namespace

Result<std::unique_ptr<Collector>> NewSflowCollector(std::string_view listen,
                                                     std::span<const SenderEntry> senders,
                                                     BoundedQueue<FlowRecord>& queue,
                                                     CollectorOptions opts) {
  for (const SenderEntry& s : senders) {
    if (auto ip = IpAddr::Parse(s.IP); !ip) {
      return Fail(Wrapf(ip.error(), "sender {}", Quote(s.IP)));
    }
  }
  auto fd = ipfix::OpenUdpSocket(listen, opts.rcvbuf);
  if (!fd) return Fail(fd.error());
  // From here the collector owns the socket; its destructor closes it on failure.
  std::unique_ptr<Collector> c(new Collector(*fd, queue, std::move(opts.onHeader)));

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
    c->port_ =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  socklen_t optLen = sizeof c->rcvbuf_;
  ::getsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &c->rcvbuf_, &optLen);

  if (auto st = c->SetSenders(senders); !st) return Fail(st.error());
  return c;
}

Status Collector::SetSenders(std::span<const SenderEntry> senders) {
  std::vector<IpAddr> addrs;
  addrs.reserve(senders.size());
  for (const SenderEntry& s : senders) {
    auto ip = IpAddr::Parse(s.IP);
    if (!ip) return Fail(Wrapf(ip.error(), "sender {}", Quote(s.IP)));
    addrs.push_back(*ip);
  }
  auto t = std::make_shared<senderTable>();
  {
    std::lock_guard<std::mutex> lock(rowsMu_);
    for (size_t i = 0; i < senders.size(); ++i) {
      const SenderEntry& s = senders[i];
      auto made = std::find_if(rows_.begin(), rows_.end(),
                               [&](const std::unique_ptr<row>& r) { return r->name == s.Name; });
      if (made == rows_.end()) {
        rows_.push_back(std::make_unique<row>(s.Name, rows_.size()));
        made = rows_.end() - 1;
      }
      row* r = made->get();
      if (std::find(t->rows.begin(), t->rows.end(), r) == t->rows.end()) t->rows.push_back(r);
      t->byAddr.insert_or_assign(addrs[i], sender{r, s.SamplingRate});
    }
  }
  for (const auto& [ip, s] : t->byAddr) {
    if (s.samplingRate > 0) s.r->rate.store(s.samplingRate, std::memory_order_relaxed);
  }
  senders_.Set(std::move(t));
  return {};
}

Collector::~Collector() { closeSocket(); }

std::vector<Collector::ErrorCount> Collector::Errors() const {
  std::vector<ErrorCount> out;
  std::lock_guard<std::mutex> lock(rowsMu_);
  for (const std::unique_ptr<row>& r : rows_) {
    for (size_t f = 0; f < kFaults; ++f) {
      const uint64_t n = r->errors[f].load(std::memory_order_relaxed);
      if (n > 0) out.push_back({r->name, Fault(f), n});
    }
  }
  return out;
}

std::vector<Collector::SenderCount> Collector::CounterSamples() const {
  std::vector<SenderCount> out;
  std::lock_guard<std::mutex> lock(rowsMu_);
  for (const std::unique_ptr<row>& r : rows_) {
    const uint64_t n = r->counterSamples.load(std::memory_order_relaxed);
    if (n > 0) out.push_back({r->name, n});
  }
  return out;
}

std::vector<Collector::SamplingRate> Collector::SamplingRates() const {
  std::vector<SamplingRate> out;
  const std::shared_ptr<const senderTable> t = senders_.Get();
  if (!t) return out;
  for (const row* r : t->rows) {
    const uint32_t rate = r->rate.load(std::memory_order_relaxed);
    if (rate > 0) out.push_back({r->name, rate});
  }
  return out;
}

std::vector<Collector::Health> Collector::ExporterHealth() const {
  std::vector<Health> out;
  const std::shared_ptr<const senderTable> t = senders_.Get();
  if (!t) return out;
  out.reserve(t->rows.size());
  for (const row* r : t->rows) {
    Health h;
    h.sender = r->name;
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
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Collector::Run(std::stop_token stop) {
  if (fd_ < 0) return Fail(kCanceled);  // an earlier run was cancelled and closed the socket
  // The names of unlisted senders go to the log from a thread of their own.
  std::jthread reporter([this](std::stop_token done) {
    pthread_setname_np(pthread_self(), "velmora-sfl-unl");
    std::stop_callback wake(done, [this] { notices_.Wake(); });
    while (true) {
      const uint32_t bell = notices_.Bell();
      for (ipfix::UnlistedNotice n; notices_.Pop(n);) logUnlisted(n);
      if (done.stop_requested()) return;
      notices_.Wait(bell);
    }
  });
  struct Slot {
    sockaddr_storage from;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  };
  std::vector<uint8_t> bufs(kReadBatch * kReceiveBufferLen);
  std::vector<Slot> slots(kReadBatch);
  std::vector<mmsghdr> msgs(kReadBatch);
  for (size_t i = 0; i < kReadBatch; ++i) {
    Slot& sl = slots[i];
    sl.iov = {bufs.data() + i * kReceiveBufferLen, kReceiveBufferLen};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &sl.from;
    m.msg_iov = &sl.iov;
    m.msg_iovlen = 1;
    m.msg_control = sl.control;
  }
  std::vector<FlowRecord> records;
  Status result;
  {
    // Shutting the socket down wakes a blocked read; the descriptor is closed
    // only after this callback is gone, so it is never reused under it.
    const int fd = fd_;
    std::stop_callback watcher(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    while (true) {
      if (stop.stop_requested()) {
        result = Fail(kCanceled);
        break;
      }
      for (size_t i = 0; i < kReadBatch; ++i) {
        msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
        msgs[i].msg_hdr.msg_controllen = sizeof slots[i].control;
      }
      const int got = ::recvmmsg(fd, msgs.data(), unsigned(kReadBatch), MSG_WAITFORONE, nullptr);
      if (stop.stop_requested()) {
        result = Fail(kCanceled);
        break;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        result = Failf("read: {}", ErrnoText(errno));
        break;
      }
      const auto arrival = std::chrono::system_clock::now();
      bool stopped = false;
      for (int i = 0; i < got && !stopped; ++i) {
        noteKernelDrops(msgs[i].msg_hdr);
        const IpAddr source =
            IpAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&slots[i].from));
        stopped = !handle(
            source, std::span<const uint8_t>(bufs.data() + i * kReceiveBufferLen, msgs[i].msg_len),
            arrival, records, stop);
      }
      if (stopped) {
        result = Fail(kCanceled);
        break;
      }
      if (got > 0 && size_t(got) < kReadBatch) std::this_thread::sleep_for(kDryPause);
    }
  }
  if (!result && result.error().Is(kCanceled)) closeSocket();
  return result;
}

void Collector::noteKernelDrops(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t count;
    std::memcpy(&count, CMSG_DATA(c), sizeof count);
    socketDrops_.fetch_add(uint32_t(count - kernelDrops_), std::memory_order_relaxed);
    kernelDrops_ = count;
  }
}

bool Collector::handle(const IpAddr& source, std::span<const uint8_t> datagram,
                       std::chrono::system_clock::time_point arrival,
                       std::vector<FlowRecord>& records, std::stop_token stop) {
  // The allow-list in force: re-read only after SetSenders.
  sendersInUse_.Refresh(senders_);
  const senderTable& table = *sendersInUse_.get();
  auto it = table.byAddr.find(source);
  if (it == table.byAddr.end()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    noteUnlisted(source);
    return true;
  }
  const sender& s = it->second;
  row& r = *s.r;
  r.lastSeenMs.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(arrival.time_since_epoch()).count(),
      std::memory_order_relaxed);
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
  if (records.empty()) return true;
  // A configured rate overrides what the agent announced.
  if (s.samplingRate > 0) {
    for (FlowRecord& rec : records) rec.SamplingRate = s.samplingRate;
  }
  r.rate.store(records.back().SamplingRate, std::memory_order_relaxed);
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
  tracker_.Carried(step, 1);
}

void Collector::noteUnlisted(const IpAddr& source) {
  ipfix::UnlistedNotice n;
  if (!unlisted_.Note(source, ipfix::UnlistedSenders::Clock::now(), n)) return;
  n.unnamed += unpushed_;
  unpushed_ = notices_.Push(n) ? 0 : n.unnamed + 1;
}

Status Collector::HandleForTesting(const IpAddr& source, std::span<const uint8_t> datagram,
                                   std::stop_token stop) {
  std::vector<FlowRecord> records;
  if (!handle(source, datagram, std::chrono::system_clock::now(), records, stop)) {
    return Fail(kCanceled);
  }
  return {};
}

}  // namespace velmora::sflow
