// The IPFIX, NetFlow v9 and sFlow traffic generator behind velmora-gen.
//
// RunGenerator sends the flows of one TrafficSource as IPFIX (or NetFlow v9)
// messages, or as sFlow v5 datagrams of one flow sample per flow, over one
// UDP socket, bound to an optional sender address and connected to the target.
// Messages are built into a fixed set of buffers and handed to the kernel in
// batches with sendmmsg(2); nothing is allocated per record or per message. The
// template set opens the first message and is repeated every `templateEvery`
// messages. With a rate, a message leaves when its last record falls due
// (start + records / rate), so the average rate holds over any longer span.
// Runs on the calling thread until the record count or the duration is reached,
// or the stop token is triggered.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "traffic.h"

namespace velmora::tools {

struct GenOptions {
  std::string target = "127.0.0.1:4739";  // with sflow and no -target: 127.0.0.1:6343
  std::string sender;                     // address (or address:port) to bind; empty: any
  uint64_t rate = 0;                      // records per second; 0: as fast as possible
  uint64_t flows = 0;                     // records to send; 0: no limit
  Duration duration{0};                   // how long to send; 0: no limit
  uint32_t perDatagram = 30;
  uint32_t templateEvery = 100;  // 0: only in the first message
  uint32_t domain = 1;           // observation domain id (v9: source id)
  uint16_t version = 10;         // 10: IPFIX; 9: NetFlow v9
  uint32_t samplingRate = 1;  // announced with the templates when above 1 (sFlow: in every sample)
  bool sflow = false;         // sFlow v5 instead of IPFIX or NetFlow v9
  TrafficOptions traffic;
};

// Parses the command line (without the program name); `help` is set when the
// usage text was asked for. Errors: the flag parser's messages (flags.h);
// "-reflector-port applies only to -scenario reflection (scenario is %s)".
struct ParsedGen {
  GenOptions opts;
  bool help = false;
};
Result<ParsedGen> ParseGenOptions(std::span<const std::string_view> args);
std::string GenUsage();

struct GenSummary {
  uint64_t records = 0;
  uint64_t datagrams = 0;
  uint64_t refused = 0;  // sends that reported ECONNREFUSED (no listener) and were repeated
  Duration elapsed{0};
};
// "sent records=N datagrams=N elapsed=1.5s records_per_sec=N refused=N".
std::string FormatSummary(const GenSummary& s);

// The offset from the start at which `records` records are due at `rate` per second.
Duration DueAfter(uint64_t records, uint64_t rate);

// Errors: the traffic options' messages; "per-datagram %d does not fit in one
// datagram (at most %d)"; "resolve %s: ..."; "socket: ...", "bind %s: ...",
// "connect %s: ...", "send: ..." with the system's text.
Result<GenSummary> RunGenerator(const GenOptions& opts, std::stop_token stop);

}  // namespace velmora::tools
