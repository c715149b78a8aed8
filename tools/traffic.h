// Synthetic traffic scenarios for the IPFIX generator.
//
// A TrafficSource yields an endless sequence of FlowSpec values shaped like one
// kind of traffic. Sources are `sources` distinct addresses counted from the
// source prefix (its first address + 1, + 2, ... wrapping inside the prefix, so a
// single address or /32 gives exactly that address); destinations are `dests`
// distinct addresses counted the same way from the destination prefix, or, when
// `dests` is 0, random addresses anywhere in it.
//
//   scenario    sources  dests   proto  ports                      packets/bytes
//   scan        1        random  TCP    dport random 1-65535, SYN  1 packet, 40-60 bytes
//   bruteforce  1        random  TCP    dport 22                   8-30 packets, ~120 bytes each
//   smtp        1        random  TCP    dport 25                   10-40 packets, ~500 bytes each
//   flood       256      1       UDP    random                     1000-4999 packets of 1400 bytes
//   synflood    256      1       TCP    dport 80, SYN              1-2 packets of 60 bytes
//   reflection  256      1       UDP    sport 53/123/389/1900/11211 100-999 packets of 1200 bytes
//                                         (or one reflector port)
//   mix|random  256      random  TCP/UDP random                    1-100 packets, 64-1500 bytes
//   each clients     256      random  TCP/UDP dport 443/80/53/123/993/... 1-40 packets, 64-1500
//   bytes each
//
// clients is ordinary client traffic: each source keeps talking to the same 8
// peers, a peer being one service (web, DNS, NTP, mail; TCP sessions, UDP for
// 53 and 123) on one destination, reached from one of 4 ephemeral source
// ports. Its flows stay below every fan-out detector's usual thresholds.
//
// The sequence is a pure function of the options (and the seed), so runs repeat.
// Next() allocates nothing. Not thread-safe: one source per thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "ipfix_writer.h"

namespace velmora::tools {

enum class Scenario { kScan, kBruteforce, kSmtp, kFlood, kSynflood, kReflection, kMix, kClients };

// Accepts the names of the table above ("random" is another name for "mix").
// Error: `unknown scenario "x" (want scan, bruteforce, smtp, flood, synflood, reflection, mix,
// clients)`.
Result<Scenario> ParseScenario(std::string_view name);
std::string_view ScenarioName(Scenario s);

struct TrafficOptions {
  Scenario scenario = Scenario::kMix;
  Prefix src;  // default 192.0.2.0/24
  Prefix dst;  // default 198.51.100.0/24
  // Distinct source / destination addresses; -1 takes the scenario's default,
  // dests 0 means random destinations.
  int64_t sources = -1;
  int64_t dests = -1;
  // reflection only: the one source port that every reflected flow comes
  // from; 0 spreads the flows over 53, 123, 389, 1900 and 11211.
  uint16_t reflectorPort = 0;
  uint64_t seed = 1;
};

// Parses "192.0.2.7" as 192.0.2.7/32 (and an IPv6 address as /128), or a prefix
// "192.0.2.0/24" / "2001:db8::/48". Error: the address or prefix parser's message.
Result<Prefix> ParseAddrOrPrefix(std::string_view text);

class TrafficSource {
 public:
  // Errors: "source and destination prefixes must be of one address family",
  // "sources must be at least 1", "%d sources exceed the %d addresses of %s" (and
  // the same for dests).
  static Result<TrafficSource> Make(const TrafficOptions& opts);

  FlowSpec Next();

  bool v6() const { return src_.base.Is6(); }
  int64_t sources() const { return nsrc_; }
  int64_t dests() const { return ndst_; }
  const Prefix& src() const { return srcp_; }
  const Prefix& dst() const { return dstp_; }

 private:
  // A prefix as a masked base and the mask of the host bits that fit in 64.
  struct Space {
    IpAddr base;
    uint64_t hostMask = 0;
    IpAddr At(uint64_t offset) const;
  };

  TrafficSource() = default;
  uint64_t rand();
  uint64_t between(uint64_t lo, uint64_t hi);  // inclusive
  IpAddr pickSrc();
  IpAddr pickDst();
  FlowSpec nextClient();

  Scenario scenario_ = Scenario::kMix;
  Prefix srcp_, dstp_;
  Space src_, dst_;
  int64_t nsrc_ = 1, ndst_ = 0;
  uint16_t reflectorPort_ = 0;
  uint64_t rng_[4] = {};
};

}  // namespace velmora::tools
