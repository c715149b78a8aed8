#include "ipfix/collector.h"

#include "base/errno_text.h"
#include "base/host_port.h"
#include "base/log.h"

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

// Resolves listen to one socket address; an empty host gives the IPv6 wildcard.
Result<sockaddr_storage> resolve(std::string_view listen) {
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(listen));
  const std::string& host = hp.Host;
  const std::string& port = hp.Port;
  if (port.empty()) return Failf("missing port in address");
  // A port that is not a number is a service name for the resolver.
  uint16_t portNum = 0;
  bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    ASSIGN_OR_RETURN(portNum, ParsePort(port));
  }
  sockaddr_storage ss{};
  if (host.empty() && numeric) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(portNum);
    return ss;
  }
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail(Error(text));
  }
  // Prefer an IPv4 address when the name has both, as resolvers for "udp" do.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::memcpy(&ss, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof ss));
  ::freeaddrinfo(res);
  return ss;
}

// Opens and binds a UDP socket; returns the descriptor.
Result<int> bindUdp(const sockaddr_storage& ss, const CollectorOptions& opts) {
  const int family = ss.ss_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", ErrnoText(errno));
  auto fail = [fd](std::string_view what) {
    int err = errno;
    ::close(fd);
    return Failf("{}: {}", what, ErrnoText(err));
  };
  if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      int off = 0;  // dual-stack: IPv4 exporters arrive as IPv4-mapped addresses
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        return fail("setsockopt IPV6_V6ONLY");
      }
    }
  }
  // The kernel's count of datagrams it dropped for want of buffer comes
  // with each datagram read; without it (an old kernel) the count stays 0.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  if (opts.rcvbuf > 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &opts.rcvbuf, sizeof opts.rcvbuf) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opts.rcvbuf, sizeof opts.rcvbuf) != 0) {
      return fail("setsockopt SO_RCVBUF");
    }
  }
  const socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  return fd;
}

}  // namespace

Status CheckCollectorSettings(std::string_view listen, std::span<const SenderEntry> senders) {
  if (auto addr = resolve(listen); !addr) {
    return Fail(Wrapf(addr.error(), "resolve {}", Quote(listen)));
  }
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
  auto addr = resolve(listen);
  if (!addr) return Fail(Wrapf(addr.error(), "resolve {}", Quote(listen)));
  auto fd = bindUdp(*addr, opts);
  if (!fd && addr->ss_family == AF_INET6 && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: serve the wildcard with an IPv4 socket instead.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&*addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      sockaddr_storage v4{};
      auto* in = reinterpret_cast<sockaddr_in*>(&v4);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      in->sin_port = in6->sin6_port;
      fd = bindUdp(v4, opts);
    }
  }
  if (!fd) return Fail(Wrapf(fd.error(), "listen {}", Quote(listen)));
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

  c->names_.reserve(senders.size());
  for (const SenderEntry& s : senders) {
    auto ip = IpAddr::Parse(s.IP);
    if (!ip) return Fail(Wrapf(ip.error(), "sender {}", Quote(s.IP)));
    c->names_.push_back(std::make_unique<const std::string>(s.Name));
    const std::string_view name = *c->names_.back();
    auto row = std::find(c->rowNames_.begin(), c->rowNames_.end(), name);
    if (row == c->rowNames_.end()) row = c->rowNames_.insert(row, name);
    c->senders_.insert_or_assign(
        *ip, Collector::sender{name, size_t(row - c->rowNames_.begin()), s.SamplingRate});
  }
  c->errors_ = std::make_unique<std::atomic<uint64_t>[]>(c->rowNames_.size() * kFaults);
  c->rates_ = std::make_unique<std::atomic<uint32_t>[]>(c->rowNames_.size());
  for (size_t row = 0; row < c->rowNames_.size(); ++row) c->rates_[row].store(1);
  c->unknownSamplers_ = std::make_unique<std::atomic<uint64_t>[]>(c->rowNames_.size());
  c->lastSeenMs_ = std::make_unique<std::atomic<int64_t>[]>(c->rowNames_.size());
  c->tracker_ = std::make_unique<SequenceTracker>(c->rowNames_.size());
  for (const auto& [ip, s] : c->senders_) {
    if (s.samplingRate > 0) c->rates_[s.row].store(s.samplingRate);
  }
  return c;
}

Collector::~Collector() { closeSocket(); }

std::vector<Collector::ErrorCount> Collector::Errors() const {
  std::vector<ErrorCount> out;
  for (size_t row = 0; row < rowNames_.size(); ++row) {
    for (size_t f = 0; f < kFaults; ++f) {
      const uint64_t n = errors_[row * kFaults + f].load(std::memory_order_relaxed);
      if (n > 0) out.push_back({rowNames_[row], Fault(f), n});
    }
  }
  return out;
}

std::vector<Collector::SamplingRate> Collector::SamplingRates() const {
  std::vector<SamplingRate> out;
  out.reserve(rowNames_.size());
  for (size_t row = 0; row < rowNames_.size(); ++row) {
    out.push_back({rowNames_[row], rates_[row].load(std::memory_order_relaxed)});
  }
  return out;
}

std::vector<Collector::Health> Collector::ExporterHealth() const {
  std::vector<Health> out;
  out.reserve(rowNames_.size());
  for (size_t row = 0; row < rowNames_.size(); ++row) {
    Health h;
    h.sender = rowNames_[row];
    for (size_t u = 0; u < kSeqUnits; ++u) {
      h.lost[u] = tracker_->Lost(row, SeqUnit(u));
      h.reordered[u] = tracker_->Reordered(row, SeqUnit(u));
    }
    h.restarts = tracker_->Restarts(row);
    h.unknownSamplers = unknownSamplers_[row].load(std::memory_order_relaxed);
    if (const int64_t ms = lastSeenMs_[row].load(std::memory_order_relaxed); ms != 0) {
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
  SequenceTracker::Step step = tracker_->Observe(
      StreamKey{.sender = uint32_t(s.row), .domain = h->domain, .port = sourcePort},
      v9 ? SeqUnit::kDatagrams : SeqUnit::kRecords, h->sequence,
      v9 ? std::optional<uint32_t>(h->uptimeMs) : std::nullopt);
  if (step.verdict == SequenceTracker::Verdict::kRestart) {
    decoder_.Forget(s.name, h->domain);
  }
  return step;
}

bool Collector::handle(const IpAddr& source, uint16_t sourcePort, std::span<const uint8_t> datagram,
                       std::vector<FlowRecord>& records, std::stop_token stop) {
  auto it = senders_.find(source);
  if (it == senders_.end()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    noteUnlisted(source);
    return true;
  }
  const size_t row = it->second.row;
  lastSeenMs_[row].store(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         std::memory_order_relaxed);
  const std::optional<SequenceTracker::Step> step = observe(it->second, sourcePort, datagram);
  // A datagram that fails to decode is dropped whole, with any records
  // decoded before the fault.
  const Decoder::Report rep = decoder_.Decode(it->second.name, datagram, records);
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
    unknownSamplers_[row].fetch_add(rep.unknownSamplerRecords, std::memory_order_relaxed);
  }
  if (!rep.status) {
    countError(it->second.row, rep.fault, 1);
    return true;
  }
  if (rep.unknownTemplateSets > 0) {
    countError(it->second.row, Fault::kUnknownTemplate, rep.unknownTemplateSets);
  }
  if (rep.badFieldLengthSets > 0) {
    countError(it->second.row, Fault::kBadFieldLength, rep.badFieldLengthSets);
  }
  if (records.empty()) return true;
  // A configured rate overrides what the exporter announced.
  if (const uint32_t rate = it->second.samplingRate; rate > 0) {
    for (FlowRecord& r : records) r.SamplingRate = rate;
  }
  rates_[it->second.row].store(records.back().SamplingRate, std::memory_order_relaxed);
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
