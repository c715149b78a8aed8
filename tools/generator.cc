/*
 * Builds synthetic flow records into export datagrams and sends them over a connected UDP socket,
 * in batches and at an optional record rate. ParseGenOptions fills the options through the setters
 * of a flag table. RunGenerator works from them: it makes the traffic source, checks that a full
 * datagram fits, opens the socket and loops. A pass builds up to kBatch messages that are already
 * due, hands them to sendmmsg and counts what the kernel took. Pacing is measured from the start
 * of the run, so a late pass catches up.
 */
#include "generator.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/sleep.h"
#include "flags.h"
#include "ipfix_writer.h"
#include "sflow_writer.h"

namespace velmora::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;  // messages per sendmmsg call

// The setters keep pointers and references into o, so o must outlive the returned table and must
// not move while the table is in use.
std::vector<Flag> genFlags(GenOptions& o) {
  // The cast to the type of *dst cannot report a loss, so the hi given in the table has to fit the
  // field.
  auto uintFlag = [](auto* dst, uint64_t lo, uint64_t hi) {
    return [dst, lo, hi](std::string_view v) -> Status {
      ASSIGN_OR_RETURN(uint64_t n, ParseUint(v, lo, hi));
      *dst = static_cast<std::remove_reference_t<decltype(*dst)>>(n);
      return {};
    };
  };
  auto prefixFlag = [](Prefix* dst) {
    return [dst](std::string_view v) -> Status {
      ASSIGN_OR_RETURN(*dst, ParseAddrOrPrefix(v));
      return {};
    };
  };
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  return {
      {"target", "host:port", "collector to send to (default 127.0.0.1:4739; [::1]:4739 for IPv6)",
       [&o](std::string_view v) -> Status {
         // Checks the form only. The text itself is stored, and openSocket parses it again and
         // resolves the host.
         RETURN_IF_ERROR(ParseEndpoint(v));
         o.target = v;
         return {};
       }},
      {"sender", "addr", "source address to bind, e.g. 127.0.0.2 (or addr:port; default any)",
       [&o](std::string_view v) -> Status {
         // Stored unchecked; openSocket reads it as a bare address or as host:port and reports
         // what is wrong with it.
         o.sender = v;
         return {};
       }},
      {"scenario", "name",
       "scan, bruteforce, smtp, flood, synflood, reflection, mix|random, clients (default mix)",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.traffic.scenario, ParseScenario(v));
         return {};
       }},
      {"src", "prefix", "source address or prefix, IPv4 or IPv6 (default 192.0.2.0/24)",
       prefixFlag(&o.traffic.src)},
      {"dst", "prefix", "destination address or prefix (default 198.51.100.0/24)",
       prefixFlag(&o.traffic.dst)},
      {"sources", "n", "distinct source addresses (default 1 for scan/bruteforce/smtp, else 256)",
       uintFlag(&o.traffic.sources, 1, kMax)},
      {"dests", "n",
       "distinct destinations; 0 = random in -dst (default 1 for flood/synflood/"
       "reflection, else 0)",
       uintFlag(&o.traffic.dests, 0, kMax)},
      {"rate", "n", "records per second; 0 = as fast as possible (default 0)",
       uintFlag(&o.rate, 0, kMax)},
      {"flows", "n", "records to send in total (default: no limit)", uintFlag(&o.flows, 1, kMax)},
      {"duration", "d", "how long to send, e.g. 30s or 2m (default: no limit)",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.duration, ParseDuration(v));
         // RunGenerator takes a zero duration as no limit, so an explicit zero is refused here
         // instead of running without end.
         if (o.duration <= Duration(0)) return Failf("want a positive duration");
         return {};
       }},
      {"per-datagram", "n", "records per datagram (default 30)", uintFlag(&o.perDatagram, 1, 2000)},
      {"template-every", "n",
       "repeat the template set every n datagrams; 0 = first only (default 100)",
       uintFlag(&o.templateEvery, 0, UINT32_MAX)},
      {"domain", "n", "observation domain id (NetFlow v9: source id; default 1)",
       uintFlag(&o.domain, 0, UINT32_MAX)},
      {"version", "n", "export protocol: 10 (IPFIX) or 9 (NetFlow v9) (default 10)",
       [&o](std::string_view v) -> Status {
         if (v != "10" && v != "9") return Failf("want 10 or 9");
         o.version = v == "9" ? 9 : 10;
         return {};
       }},
      {"sflow", "",
       "send sFlow v5 (one flow sample per flow) instead of IPFIX; default target "
       "127.0.0.1:6343",
       [&o](std::string_view v) -> Status {
         o.sflow = v == "true";
         return {};
       }},
      {"sampling-rate", "n",
       "announce that one packet in n was sampled, in options records sent with the "
       "templates; the records are sent as generated (default 1: no announcement)",
       uintFlag(&o.samplingRate, 1, UINT32_MAX)},
      {"reflector-port", "n",
       "reflection only: send every flow from this one source port, as one kind of "
       "amplifier does (default: spread over 53, 123, 389, 1900, 11211)",
       uintFlag(&o.traffic.reflectorPort, 1, 65535)},
      {"seed", "n", "random seed (default 1)", uintFlag(&o.traffic.seed, 0, UINT64_MAX)},
  };
}

// Gives the first address getaddrinfo returns and sets *len to its real length, on success only. A
// family other than AF_UNSPEC restricts the lookup to that family.
Result<sockaddr_storage> resolve(const std::string& host, uint16_t port, int family,
                                 socklen_t* len) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Failf("resolve {}: {}", host, gai_strerror(rc));
  }
  sockaddr_storage ss{};
  // The result list belongs to getaddrinfo, so the address is copied out before the list is freed.
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return ss;
}

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // Leaves -1 behind so that the moved-from object does not close the descriptor; openSocket hands
  // its socket out this way.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<Fd> openSocket(const GenOptions& o) {
  ASSIGN_OR_RETURN(Endpoint target, ParseEndpoint(o.target));
  int family = AF_UNSPEC;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  if (!o.sender.empty()) {
    Endpoint sender;
    // A bare address is tried first, as it carries no port. The port then stays 0 and the kernel
    // picks one at bind.
    if (auto a = IpAddr::Parse(o.sender); a) {
      sender.host = o.sender;
    } else {
      ASSIGN_OR_RETURN(sender, ParseEndpoint(o.sender));
    }
    ASSIGN_OR_RETURN(from, resolve(sender.host, sender.port, AF_UNSPEC, &from_len));
    family = from.ss_family;
  }
  socklen_t to_len = 0;
  ASSIGN_OR_RETURN(sockaddr_storage to, resolve(target.host, target.port, family, &to_len));
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", ErrnoText(errno));
  // Owns the descriptor from here on, so the error returns below close it.
  Fd sock(fd);
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);  // best effort
  // from_len is still 0 when no sender was given; the kernel then chooses the source address at
  // connect.
  if (from_len > 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
    return Failf("bind {}: {}", o.sender, ErrnoText(errno));
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so the messages need no address, and
  // it lets an ICMP port unreachable come back as ECONNREFUSED, which RunGenerator counts.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
    return Failf("connect {}: {}", o.target, ErrnoText(errno));
  }
  return sock;
}

}  // namespace

Result<ParsedGen> ParseGenOptions(std::span<const std::string_view> args) {
  ParsedGen p;
  std::vector<Flag> flags = genFlags(p.opts);
  const std::string defaultTarget = p.opts.target;
  ASSIGN_OR_RETURN(p.help, ParseToolFlags(flags, args));
  if (p.opts.sflow && p.opts.target == defaultTarget) {
    // Comparing values cannot tell an omitted -target from one that spells out the default, so the
    // raw arguments are searched too. An explicit target is thus kept with -sflow, even when it
    // equals the default.
    const bool given = std::any_of(args.begin(), args.end(), [](std::string_view a) {
      return a.starts_with("-target") || a.starts_with("--target");
    });
    if (!given) p.opts.target = "127.0.0.1:6343";
  }
  // A scenario-specific option with another scenario would be silently
  // ignored, and the traffic would not be what was asked for.
  if (!p.help && p.opts.traffic.reflectorPort != 0 &&
      p.opts.traffic.scenario != Scenario::kReflection) {
    return Failf("-reflector-port applies only to -scenario reflection (scenario is {})",
                 ScenarioName(p.opts.traffic.scenario));
  }
  return p;
}

std::string GenUsage() {
  GenOptions o;
  return "usage: velmora-gen [options]\n"
         "Sends synthetic flows as IPFIX (version 10), NetFlow v9 or sFlow v5 over UDP.\n"
         "Without -flows and -duration it runs until interrupted, then prints a summary line.\n\n"
         "options (-name value, --name value or -name=value):\n" +
         FlagDefaults(genFlags(o));
}

std::string FormatSummary(const GenSummary& s) {
  double secs = std::chrono::duration<double>(s.elapsed).count();
  // elapsed is zero when the run ended before any batch was sent; the rate is then 0 instead of a
  // division by zero.
  double rate = secs > 0 ? double(s.records) / secs : 0;
  return fmt::format("sent records={} datagrams={} elapsed={} records_per_sec={:.0f} refused={}",
                     s.records, s.datagrams, FormatDuration(s.elapsed), rate, s.refused);
}

// The offset from the start at which a total of records is due, in nanoseconds: 30 records at 1000
// per second give 30 ms. Working from the total keeps rounding from adding up. The product is
// taken in 128 bits because it passes 64 bits above about 18 billion records.
Duration DueAfter(uint64_t records, uint64_t rate) {
  if (rate == 0) return Duration(0);
  return Duration(int64_t(static_cast<unsigned __int128>(records) * 1'000'000'000 / rate));
}

Result<GenSummary> RunGenerator(const GenOptions& o, std::stop_token stop) {
  ASSIGN_OR_RETURN(TrafficSource traffic, TrafficSource::Make(o.traffic));
  const ExportFormat format{.version = o.version, .samplingRate = o.samplingRate};
  // sFlow names its agent: the sender address when one is given.
  IpAddr agent = IpAddr::V4(0x7F000001);
  if (!o.sender.empty()) {
    if (auto a = IpAddr::Parse(o.sender); a) {
      agent = *a;
    } else if (auto ep = ParseEndpoint(o.sender); ep) {
      if (auto b = IpAddr::Parse(ep->host); b) agent = *b;
    }
  }
  size_t cap = o.sflow ? SflowDatagramLen(o.perDatagram, traffic.v6(), agent.Is6())
                       : MessageLen(o.perDatagram, traffic.v6(), format);
  // The flag table already refuses 0, but a caller can fill GenOptions directly. With 0 the
  // datagrams would carry no records and a flow limit would never be reached.
  if (o.perDatagram == 0 || cap > kMaxMessageLen) {
    // The room left beside an empty datagram, divided by the length of one record and rounded
    // down.
    size_t most = o.sflow ? (kMaxMessageLen - SflowDatagramLen(0, traffic.v6(), agent.Is6())) /
                                (traffic.v6() ? kSflowSampleLenV6 : kSflowSampleLenV4)
                          : (kMaxMessageLen - MessageLen(0, traffic.v6(), format)) /
                                (traffic.v6() ? kRecordLenV6 : kRecordLenV4);
    return Failf("per-datagram {} does not fit in one datagram (at most {})", o.perDatagram, most);
  }
  ASSIGN_OR_RETURN(Fd fd, openSocket(o));

  // One slot of cap bytes per message, with message n at n * cap. The iovecs point into this
  // buffer, so it must not be resized during the run.
  std::vector<uint8_t> bufs(cap * kBatch);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  uint32_t counts[kBatch];
  // Zeroing leaves the address and control fields null, as a connected socket needs neither.
  std::memset(msgs, 0, sizeof msgs);
  for (int i = 0; i < kBatch; ++i) {
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  IpfixWriter writer(o.domain, format);
  SflowWriter sflowWriter(agent, o.samplingRate);

  GenSummary sum;
  uint64_t built = 0;  // messages built, for the template refresh
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      o.duration > Duration(0) ? start + o.duration : Clock::time_point::max();
  Clock::time_point last = start;
  while (!stop.stop_requested()) {
    // One clock reading serves the whole pass; a message that comes due during the build waits for
    // the next pass.
    Clock::time_point now = Clock::now();
    if (now >= end || (o.flows != 0 && sum.records >= o.flows)) break;
    uint32_t export_time = uint32_t(std::time(nullptr));
    int n = 0;
    uint64_t queued = 0;
    Clock::time_point next_due = end;
    while (n < kBatch) {
      // sum.records counts only what was sent, so records built in this pass are subtracted as
      // well. With flows 100 and 30 per datagram, the messages hold 30, 30, 30 and 10 records.
      uint64_t left = o.flows != 0 ? o.flows - sum.records - queued : UINT64_MAX;
      if (left == 0) break;
      uint32_t k = uint32_t(std::min<uint64_t>(o.perDatagram, left));
      if (o.rate != 0) {
        // A message waits until its last record is due: at rate 1000 with 30 per datagram, the
        // first leaves at 30 ms and the second at 60 ms. Messages built before the break are still
        // sent in this pass.
        Clock::time_point due = start + DueAfter(sum.records + queued + k, o.rate);
        if (due > now) {
          next_due = std::min(due, end);
          break;
        }
      }
      std::span<const uint8_t> m;
      const std::span<uint8_t> buf(bufs.data() + size_t(n) * cap, cap);
      if (o.sflow) {
        sflowWriter.Begin(buf, uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            now - start + std::chrono::seconds(60))
                                            .count()));
        for (uint32_t i = 0; i < k; ++i) sflowWriter.Add(traffic.Next());
        m = sflowWriter.Finish();
      } else {
        writer.Begin(buf, export_time);
        // built runs on across passes: with templateEvery 100, messages 0, 100, 200 and so on
        // carry the templates. A collector cannot decode records without them and UDP may lose
        // one, hence the repeats.
        if (built == 0 || (o.templateEvery != 0 && built % o.templateEvery == 0)) {
          writer.AddTemplates();
        }
        for (uint32_t i = 0; i < k; ++i) writer.Add(traffic.Next());
        m = writer.Finish();
      }
      // iovec has no const form; sendmmsg only reads the bytes.
      iov[n].iov_base = const_cast<uint8_t*>(m.data());
      iov[n].iov_len = m.size();
      counts[n] = k;
      ++n;
      queued += k;
      ++built;
    }
    // Reached only when the rate holds back the first message, since the flow limit was tested
    // above. The wait ends at end at the latest, and continue leaves last alone, so a final wait
    // does not count as elapsed time.
    if (n == 0) {
      SleepUntil(stop, next_due);
      continue;
    }
    int done = 0;
    // sendmmsg may take fewer messages than offered, so the next call starts at the first one not
    // yet sent.
    while (done < n) {
      int r = ::sendmmsg(fd.get(), msgs + done, unsigned(n - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // done is unchanged, so the same messages are offered again. ECONNREFUSED reports an
        // earlier datagram that the peer rejected. A stop request drops the rest of the batch,
        // which stays out of the totals.
        if (errno == ECONNREFUSED || errno == ENOBUFS || errno == EAGAIN) {
          if (errno == ECONNREFUSED) ++sum.refused;
          if (stop.stop_requested()) break;
          continue;
        }
        return Failf("send: {}", ErrnoText(errno));
      }
      for (int i = done; i < done + r; ++i) sum.records += counts[i];
      sum.datagrams += uint64_t(r);
      done += r;
    }
    last = Clock::now();
  }
  sum.elapsed = std::chrono::duration_cast<Duration>(last - start);
  return sum;
}

}  // namespace velmora::tools
