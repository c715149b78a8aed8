// sFlow collector: the daemon's UDP input for sFlow version 5, beside the
// IPFIX collector and feeding the same flow queue.
//
// A Collector owns one UDP socket bound at construction (opened as the IPFIX
// collector's is, with the same receive-buffer setting), accepts datagrams
// only from the agents on its allow-list (the configured senders, by source
// address, with their names), decodes each (see decoder.h) under the sender's
// configured name with the arrival time, and puts the records into the flow
// queue, one Put per datagram. Datagrams from unlisted addresses are counted
// (Dropped) and named in the log as the IPFIX collector names them (see
// ipfix/unlisted.h), by a thread of Run's own. Faults are counted per sender
// name and reason (Errors); counter samples are counted per sender name
// (CounterSamples).
//
// Sampling: a sender entry with a sampling rate sets that rate on every record
// of its datagrams, whatever the agent announced; without one, records keep
// their sample's rate. SamplingRates tells the rate in force per sender name.
//
// Agent health: the datagram sequence numbers of every agent address and
// sub-agent of a sender go through a SequenceTracker (see
// ipfix/sequence_tracker.h, counting datagrams; the agent's uptime going back
// is a restart). ExporterHealth tells, per sender name, the datagrams lost and
// reordered, the restarts, and when the sender's last datagram came. A header
// hook, when set, also sees the header of every datagram read from a listed
// sender (agent address, sub-agent, sequence number, uptime), on the
// collector's thread, before its records are queued.
//
// The allow-list can be replaced while Run reads (SetSenders, a reload), as
// the IPFIX collector's can: it is an immutable table that the read loop
// picks up at its next datagram, so the per-datagram path takes no lock. The
// counts of a sender name are kept across replacements: a name kept keeps its
// counts, a new name starts its own, and a name no longer listed keeps what it
// had.
//
// The Collector owns the sender names that every FlowRecord.Sender views (and
// that the header hook is given): every name it was ever given stays until
// the collector goes, so records queued before a replacement keep valid
// names. It must outlive the records it produced (in the daemon it lives until
// exit).
//
// The socket is read, the allow-list kept and unlisted senders named by the
// same parts as the IPFIX collector's (ipfix/datagram_reader.h,
// ipfix/allow_list.h, ipfix/unlisted.h).
//
// Thread-safety: Run is called once, from one task. SetSenders, Dropped,
// SocketDrops, Errors, CounterSamples, SamplingRates, ExporterHealth and
// LocalPort may be called from any thread. Cancellation of Run's stop_token
// shuts the socket down, which wakes a blocked read; a put waiting on a full
// queue wakes too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/queue.h"
#include "ipfix/allow_list.h"
#include "ipfix/collector.h"
#include "ipfix/datagram_reader.h"
#include "ipfix/flow_record.h"
#include "ipfix/sequence_tracker.h"
#include "ipfix/unlisted.h"
#include "sflow/decoder.h"

namespace velmora::sflow {

using ipfix::SenderEntry;

// Sees one datagram's header: the sender's configured name, the header, and
// when the datagram arrived.
using HeaderHook = std::function<void(std::string_view sender, const DatagramHeader& header,
                                      std::chrono::system_clock::time_point arrival)>;

struct CollectorOptions {
  // Receive buffer of the socket in bytes; 0 leaves the operating system's default.
  int rcvbuf = 0;
  // Called for every datagram from a listed sender whose header was read.
  HeaderHook onHeader;
};

class Collector;

// (Named apart from ipfix::NewCollector, which argument-dependent lookup also
// finds for these arguments.)
// Resolves and binds `listen` as the IPFIX collector does, and builds the
// allow-list (a later entry with the same address replaces an earlier one).
// `queue` must outlive the collector. Errors: "resolve %q: %w",
// "listen %q: %w", "sender %q: %w"; on any error no socket stays open.
Result<std::unique_ptr<Collector>> NewSflowCollector(std::string_view listen,
                                                     std::span<const SenderEntry> senders,
                                                     BoundedQueue<FlowRecord>& queue,
                                                     CollectorOptions opts = {});

class Collector {
 public:
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Reads, filters, decodes and queues datagrams until `stop` is requested
  // (returns kCanceled, also while waiting on a full queue) or the socket
  // fails (returns "read: <reason>"). Closes the socket before it returns on
  // cancellation. Call at most once.
  Status Run(std::stop_token stop);

  // Replaces the allow-list as NewSflowCollector builds it (a later entry
  // with the same address replaces an earlier one); Run takes it up at its
  // next datagram. Fails with "sender %q: %w" and then changes nothing.
  Status SetSenders(std::span<const SenderEntry> senders);

  // Datagrams refused because their source is not on the allow-list.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Datagrams the kernel dropped because the socket's receive buffer was full.
  uint64_t SocketDrops() const { return reader_.SocketDrops(); }

  // One count of faults of one reason from a configured sender: datagrams for
  // the header faults, samples or records for the others.
  struct ErrorCount {
    std::string_view sender;
    Fault reason;
    uint64_t count;
  };
  // Every non-zero count, by sender name (senders sharing a name share their
  // counts; a name no longer listed keeps its counts) and reason. The views
  // live as long as the collector.
  std::vector<ErrorCount> Errors() const;

  struct SenderCount {
    std::string_view sender;
    uint64_t count;
  };
  // Counter samples skipped, per sender name that sent any (listed now or
  // before).
  std::vector<SenderCount> CounterSamples() const;

  // The sampling rate in force for one sender name.
  struct SamplingRate {
    std::string_view sender;
    uint32_t rate;
  };
  // One entry per sender name of the allow-list in force that has a
  // configured rate or whose sFlow datagrams gave records, in configuration
  // order: the configured rate, else that of the last record.
  std::vector<SamplingRate> SamplingRates() const;

  // The health of one sender name's agents, as the IPFIX collector tells it
  // (datagrams only; no sampler ids in sFlow).
  using Health = ipfix::Collector::Health;
  // One entry per distinct sender name of the allow-list in force, in
  // configuration order. The views live as long as the collector.
  std::vector<Health> ExporterHealth() const;

  // Handles one datagram from source as Run does with one it read, without
  // the socket: for fuzzing and tests. Not to be called while Run runs.
  // Returns kCanceled when stop ends a wait for room in the queue.
  Status HandleForTesting(const IpAddr& source, std::span<const uint8_t> datagram,
                          std::stop_token stop = {});

  // The bound UDP port (useful when listening on port 0).
  uint16_t LocalPort() const { return port_; }
  // The socket's receive buffer size as the kernel reports it (bytes).
  int ReceiveBufferSize() const { return rcvbuf_; }

 private:
  friend Result<std::unique_ptr<Collector>> NewSflowCollector(std::string_view,
                                                              std::span<const SenderEntry>,
                                                              BoundedQueue<FlowRecord>&,
                                                              CollectorOptions);
  // The counts of one sender name: made the first time the name is listed and
  // kept until the collector goes (its name is what records view).
  struct row {
    row(std::string n, size_t i) : name(std::move(n)), index(i) {}
    const std::string name;
    const size_t index;  // the order made: its counts in the sequence tracker
    std::atomic<uint64_t> errors[kFaults] = {};
    std::atomic<uint64_t> counterSamples{0};
    std::atomic<uint32_t> rate{0};       // the sampling rate in force; 0 until known
    std::atomic<int64_t> lastSeenMs{0};  // the latest datagram (ms since the epoch; 0: none)
  };
  // The sender names whose sequence counts are kept (as for IPFIX).
  static constexpr size_t kTrackedNames = 4096;
  using sender = ipfix::AllowList<row>::Sender;

  Collector(int fd, BoundedQueue<FlowRecord>& queue, HeaderHook hook)
      : fd_(fd), out_(queue), onHeader_(std::move(hook)) {}
  void closeSocket();
  // One datagram from source; false when stop ended a wait for room in the queue.
  bool handle(const IpAddr& source, std::span<const uint8_t> datagram,
              std::chrono::system_clock::time_point arrival, std::vector<FlowRecord>& records,
              std::stop_token stop);
  // Follows the sequence number of a datagram whose header was read.
  void track(const row& r, const DatagramHeader& h);

  int fd_;
  uint16_t port_ = 0;
  int rcvbuf_ = 0;
  ipfix::AllowList<row> senders_;
  ipfix::AllowList<row>::Reader sendersInUse_;     // the read loop's
  ipfix::SequenceTracker tracker_{kTrackedNames};  // fed by the read loop only
  BoundedQueue<FlowRecord>& out_;
  HeaderHook onHeader_;
  std::atomic<uint64_t> dropped_{0};
  ipfix::DatagramReader reader_;
  ipfix::UnlistedLog unlisted_{"sflow"};
};

}  // namespace velmora::sflow
