/*
 * Turns a scenario and a seed into an endless, repeatable stream of flow records. Make checks the
 * options, fills in the scenario's defaults, reduces both prefixes to a base and a host mask, and
 * seeds the generator. After that, each Next call draws addresses and ports and then the
 * scenario's own values, while the clients scenario takes a separate path that ties peers to
 * sources. The generator state is shared by all draws, so adding, removing or reordering a draw
 * changes every later flow for a given seed.
 */
#include "traffic.h"

#include <array>

namespace velmora::tools {
namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint8_t kSYN = 0x02;
constexpr uint8_t kSession = 0x1b;  // FIN SYN PSH ACK: a short completed TCP session

struct Names {
  Scenario s;
  std::string_view name;
};
// Serves both directions, name to scenario and back. The alias "random" is kept out of it, so that
// ScenarioName(kMix) gives "mix".
constexpr Names kNames[] = {
    {Scenario::kScan, "scan"},         {Scenario::kBruteforce, "bruteforce"},
    {Scenario::kSmtp, "smtp"},         {Scenario::kFlood, "flood"},
    {Scenario::kSynflood, "synflood"}, {Scenario::kReflection, "reflection"},
    {Scenario::kMix, "mix"},           {Scenario::kClients, "clients"},
};

// The services of the clients scenario, weighted by repetition.
constexpr uint16_t kClientPorts[] = {443, 443, 443, 443, 80, 80, 53, 53, 123, 993, 8080, 587};
constexpr int kClientPeers = 8;

constexpr uint16_t kReflectorPorts[] = {53, 123, 389, 1900, 11211};

// Advances x and returns a scrambled form of the new value. Make calls it repeatedly on one state
// for seeding; nextClient calls it once on a copy, as a hash.
uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// k must be from 1 to 63, as a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Host bits of p that a 64-bit offset can reach.
int hostBits(const Prefix& p) { return p.addr().BitLen() - p.bits(); }

// Number of addresses in p, saturated at 2^62.
int64_t spaceSize(const Prefix& p) {
  int h = hostBits(p);
  // A /24 in IPv4 has 8 host bits and gives 256. The cap keeps the shift within int64_t for wide
  // IPv6 prefixes.
  return h >= 62 ? (int64_t(1) << 62) : (int64_t(1) << h);
}

}  // namespace

Result<Scenario> ParseScenario(std::string_view name) {
  if (name == "random") return Scenario::kMix;
  for (const Names& n : kNames) {
    if (n.name == name) return n.s;
  }
  return Failf(
      "unknown scenario {} (want scan, bruteforce, smtp, flood, synflood, reflection, mix, "
      "clients)",
      Quote(name));
}

std::string_view ScenarioName(Scenario s) {
  for (const Names& n : kNames) {
    if (n.s == s) return n.name;
  }
  return "?";
}

Result<Prefix> ParseAddrOrPrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return Prefix::Parse(text);
  ASSIGN_OR_RETURN(IpAddr a, IpAddr::Parse(text));
  return Prefix(a, a.BitLen());
}

IpAddr TrafficSource::Space::At(uint64_t offset) const {
  uint64_t host = offset & hostMask;
  if (base.Is4()) return IpAddr::V4(base.V4Value() | uint32_t(host));
  std::array<uint8_t, 16> b = base.bytes16();
  // Writes the low byte of host last in the address and works upwards. Only the lower 8 bytes can
  // change, so in a prefix shorter than /64 the host bits above them stay zero.
  for (int i = 15; i >= 8; --i) {
    b[i] |= uint8_t(host);
    host >>= 8;
  }
  return IpAddr::Raw16(b.data());
}

Result<TrafficSource> TrafficSource::Make(const TrafficOptions& opts) {
  TrafficSource t;
  t.scenario_ = opts.scenario;
  t.reflectorPort_ = opts.reflectorPort;
  t.srcp_ = opts.src.IsValid() ? opts.src : *Prefix::Parse("192.0.2.0/24");
  t.dstp_ = opts.dst.IsValid() ? opts.dst : *Prefix::Parse("198.51.100.0/24");
  // The defaults are IPv4, so giving only one IPv6 prefix fails here too.
  if (t.srcp_.addr().family() != t.dstp_.addr().family()) {
    return Failf("source and destination prefixes must be of one address family");
  }
  bool many_sources = opts.scenario == Scenario::kFlood || opts.scenario == Scenario::kSynflood ||
                      opts.scenario == Scenario::kReflection || opts.scenario == Scenario::kMix ||
                      opts.scenario == Scenario::kClients;
  bool one_dest = opts.scenario == Scenario::kFlood || opts.scenario == Scenario::kSynflood ||
                  opts.scenario == Scenario::kReflection;
  // A negative count means the scenario's default. The default is checked like a given value: a
  // flood from a /25 without a source count fails, since 256 exceeds 128.
  t.nsrc_ = opts.sources >= 0 ? opts.sources : (many_sources ? 256 : 1);
  t.ndst_ = opts.dests >= 0 ? opts.dests : (one_dest ? 1 : 0);
  if (t.nsrc_ < 1) return Failf("sources must be at least 1");
  // A count equal to the space is allowed: 256 sources in a /24 use offsets 1 to 256, and the last
  // wraps to the base address, so all stay distinct.
  if (t.nsrc_ > spaceSize(t.srcp_)) {
    return Failf("{} sources exceed the {} addresses of {}", t.nsrc_, spaceSize(t.srcp_),
                 t.srcp_.Masked());
  }
  if (t.ndst_ > spaceSize(t.dstp_)) {
    return Failf("{} dests exceed the {} addresses of {}", t.ndst_, spaceSize(t.dstp_),
                 t.dstp_.Masked());
  }
  for (auto [p, sp] : {std::pair{&t.srcp_, &t.src_}, std::pair{&t.dstp_, &t.dst_}}) {
    sp->base = *p->addr().Masked(p->bits());
    int h = hostBits(*p);
    // The full mask is a separate case because shifting by 64 or more is undefined; an IPv6 /48
    // has 80 host bits and takes it.
    sp->hostMask = h >= 64 ? ~uint64_t(0) : (uint64_t(1) << h) - 1;
  }
  uint64_t x = opts.seed;
  // Each call moves x on, so the four words differ. xoshiro needs a state that isn't all zero, and
  // this gives one for any seed, 0 included.
  for (uint64_t& s : t.rng_) s = splitmix64(x);
  return t;
}

// xoshiro256**.
uint64_t TrafficSource::rand() {
  uint64_t* s = rng_;
  uint64_t result = rotl(s[1] * 5, 7) * 9;
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// Needs lo <= hi, and a range short of all 64-bit values, or the divisor wraps to 0. between(8,
// 30) gives 8 plus a remainder of 0 to 22.
uint64_t TrafficSource::between(uint64_t lo, uint64_t hi) { return lo + rand() % (hi - lo + 1); }

IpAddr TrafficSource::pickSrc() {
  // A single source uses no draw, so going from one source to two also shifts the values that
  // follow.
  uint64_t i = nsrc_ == 1 ? 0 : rand() % uint64_t(nsrc_);
  return src_.At(i + 1);
}

IpAddr TrafficSource::pickDst() {
  if (ndst_ == 0) return dst_.At(rand());
  uint64_t i = ndst_ == 1 ? 0 : rand() % uint64_t(ndst_);
  return dst_.At(i + 1);
}

FlowSpec TrafficSource::nextClient() {
  // The source, one of its peers, and the peer's fixed destination and
  // service, all from one draw.
  FlowSpec f;
  const uint64_t r = rand();
  const uint64_t i = nsrc_ == 1 ? 0 : r % uint64_t(nsrc_);
  // Gives each source its own block of peer numbers: source index 2 has peers 16 to 23. The peer
  // choice uses bits of r from 40 up, apart from the low bits that matter most for the source.
  const uint64_t peer = i * kClientPeers + (r >> 40) % kClientPeers;
  uint64_t h = peer;
  // The hash depends on the peer number alone, so a peer keeps its destination and service across
  // flows, and even across seeds.
  h = splitmix64(h);
  f.Src = src_.At(i + 1);
  f.Dst = ndst_ == 0 ? dst_.At(h >> 8) : dst_.At((h >> 8) % uint64_t(ndst_) + 1);
  f.DPort = kClientPorts[h % std::size(kClientPorts)];
  // The hash fixes a base port per peer and the top bits of r add 0 to 3. The largest result is
  // 32768 + 27999 + 3 = 60770, which fits in 16 bits.
  f.SPort = uint16_t(32768 + (h >> 32) % 28000 + (r >> 56) % 4);
  f.Proto = (f.DPort == 53 || f.DPort == 123) ? kUDP : kTCP;
  f.TCPFlags = f.Proto == kTCP ? kSession : 0;
  f.Pkts = between(1, 40);
  f.Bytes = f.Pkts * between(64, 1500);
  return f;
}

FlowSpec TrafficSource::Next() {
  if (scenario_ == Scenario::kClients) return nextClient();
  FlowSpec f;
  f.Src = pickSrc();
  f.Dst = pickDst();
  // Flood and reflection replace this port below, but the draw still advances the generator.
  f.SPort = uint16_t(between(1024, 65535));
  switch (scenario_) {
    case Scenario::kScan:
      f.Proto = kTCP;
      f.TCPFlags = kSYN;
      f.DPort = uint16_t(between(1, 65535));
      f.Pkts = 1;
      f.Bytes = between(40, 60);
      break;
    case Scenario::kBruteforce:
      f.Proto = kTCP;
      f.TCPFlags = kSession;
      f.DPort = 22;
      f.Pkts = between(8, 30);
      f.Bytes = f.Pkts * between(100, 140);
      break;
    case Scenario::kSmtp:
      f.Proto = kTCP;
      f.TCPFlags = kSession;
      f.DPort = 25;
      f.Pkts = between(10, 40);
      f.Bytes = f.Pkts * between(300, 700);
      break;
    case Scenario::kFlood:
      f.Proto = kUDP;
      f.SPort = uint16_t(between(1, 65535));
      f.DPort = uint16_t(between(1, 65535));
      f.Pkts = between(1000, 4999);
      f.Bytes = f.Pkts * 1400;
      break;
    case Scenario::kSynflood:
      f.Proto = kTCP;
      f.TCPFlags = kSYN;
      f.DPort = 80;
      f.Pkts = between(1, 2);
      f.Bytes = f.Pkts * 60;
      break;
    case Scenario::kReflection:
      f.Proto = kUDP;
      // A fixed port skips the draw, so setting one also changes the rest of the sequence.
      f.SPort = reflectorPort_ != 0 ? reflectorPort_
                                    : kReflectorPorts[rand() % std::size(kReflectorPorts)];
      f.DPort = uint16_t(between(1024, 65535));
      f.Pkts = between(100, 999);
      f.Bytes = f.Pkts * 1200;
      break;
    case Scenario::kClients:  // drawn by nextClient()
      break;
    case Scenario::kMix: {
      uint64_t r = rand();
      // One draw serves two fields: bit 0 picks the protocol and bits 8 to 13 the flags. For r =
      // 0x1201 that is TCP with flags 0x12, SYN and ACK. Flags are random, so unusual combinations
      // and none at all occur.
      f.Proto = (r & 1) ? kTCP : kUDP;
      f.TCPFlags = f.Proto == kTCP ? uint8_t((r >> 8) & 0x3f) : 0;
      f.DPort = uint16_t(between(1, 65535));
      f.Pkts = between(1, 100);
      f.Bytes = f.Pkts * between(64, 1500);
      break;
    }
  }
  return f;
}

}  // namespace velmora::tools
