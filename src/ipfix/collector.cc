#include "ipfix/collector.h"

#include "base/errno_text.h"
#include "base/log.h"
#include "ipfix/udp_socket.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace velmora::ipfix {
namespace {

constexpr size_t kReceiveBufferLen = 65535;
// The most datagrams one read takes.
constexpr size_t kReadBatch = 32;
// How long the reader pauses after it found the socket empty: at 1.5 M
// records/s about 10 datagrams of 30 records.
constexpr auto kDryPause = std::chrono::microseconds(200);

// The version field of a datagram that has a header.
uint16_t be16At(std::span<const uint8_t> d) {
  return d.size() >= 2 ? uint16_t(d[0] << 8 | d[1]) : 0;
}

void logUnlisted(const UnlistedNotice& n) {
  log::Attrs attrs = {{"sender", n.source}};
  if (n.unnamed > 0) attrs.push_back({"unnamed", n.unnamed});
  log::Warn("datagram from an unlisted sender dropped", attrs);
}

}  // namespace

Status CheckCollectorSettings(std::string_view listen, std::span<const SenderEntry> senders) {
  if (auto st = CheckListenAddress(listen); !st) return st;
  for (const SenderEntry& s : senders) {
    if (auto ip = IpAddr::Parse(s.IP); !ip) {
      return Fail(Wrapf(ip.error(), "sender {}", Quote(s.IP)));
    }
  }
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

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
    c->port_ =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  socklen_t optLen = sizeof c->rcvbuf_;
  ::getsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &c->rcvbuf_, &optLen);

  c->tracker_ = std::make_unique<SequenceTracker>(Collector::kTrackedNames);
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

std::vector<Collector::SamplingRate> Collector::SamplingRates() const {
  std::vector<SamplingRate> out;
  const std::shared_ptr<const senderTable> t = senders_.Get();
  if (!t) return out;
  out.reserve(t->rows.size());
  for (const row* r : t->rows) {
    out.push_back({r->name, r->rate.load(std::memory_order_relaxed)});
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
  std::jthread reporter([this](std::stop_token done) {
    pthread_setname_np(pthread_self(), "velmora-unlisted");
    std::stop_callback wake(done, [this] { notices_.Wake(); });
    while (true) {
      const uint32_t bell = notices_.Bell();
      for (UnlistedNotice n; notices_.Pop(n);) logUnlisted(n);
      if (done.stop_requested()) return;
      notices_.Wait(bell);
    }
  });
  // One read takes up to kReadBatch datagrams: it waits for the first and
  // takes those already there with it.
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
    // The watcher: shutting the socket down wakes a blocked read (it then
    // returns 0) and makes every later read return at once. The descriptor is
    // closed only after this callback is gone, so it is never reused under it.
    const int fd = fd_;
    std::stop_callback watcher(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    while (true) {
      if (stop.stop_requested()) {
        result = Fail(kCanceled);
        break;
      }
      // A read shortens the lengths of the slots it fills.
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
      bool stopped = false;
      for (int i = 0; i < got && !stopped; ++i) {
        noteKernelDrops(msgs[i].msg_hdr);
        const auto* from = reinterpret_cast<const sockaddr*>(&slots[i].from);
        const IpAddr source = IpAddr::FromSockaddr(from);
        const uint16_t port = ntohs(from->sa_family == AF_INET6
                                        ? reinterpret_cast<const sockaddr_in6*>(from)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(from)->sin_port);
        stopped =
            !handle(source, port,
                    std::span<const uint8_t>(bufs.data() + i * kReceiveBufferLen, msgs[i].msg_len),
                    records, stop);
      }
      if (stopped) {
        result = Fail(kCanceled);
        break;
      }
      // The socket ran dry: under steady traffic the next datagram is a few
      // microseconds away, and waiting for it alone would wake this thread
      // once per datagram. A short pause lets a few gather for the next read;
      // that many fit any receive buffer.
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
    // The kernel's count wraps at 32 bits; the difference does too.
    socketDrops_.fetch_add(uint32_t(count - kernelDrops_), std::memory_order_relaxed);
    kernelDrops_ = count;
  }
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
  row& r = *it->second.r;
  r.lastSeenMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count(),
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

void Collector::noteUnlisted(const IpAddr& source) {
  UnlistedNotice n;
  if (!unlisted_.Note(source, UnlistedSenders::Clock::now(), n)) return;
  n.unnamed += unpushed_;
  // The ring holds more than a minute of names; it is full only while the
  // log takes no lines. A name it refuses is counted with the next.
  unpushed_ = notices_.Push(n) ? 0 : n.unnamed + 1;
}

Status Collector::HandleForTesting(const IpAddr& source, std::span<const uint8_t> datagram,
                                   std::stop_token stop, uint16_t sourcePort) {
  std::vector<FlowRecord> records;
  if (!handle(source, sourcePort, datagram, records, stop)) return Fail(kCanceled);
  return {};
}

}  // namespace velmora::ipfix
