// Flow collector: the daemon's UDP input for IPFIX.
//
// A Collector owns one UDP socket bound at construction, accepts datagrams only
// from the exporters on its allow-list, decodes each with its own Decoder under
// the exporter's configured name and puts the records into the flow queue, one
// Put per datagram. Datagrams from unlisted addresses are counted (Dropped) and
// discarded undecoded; the first from each such address is named in a WARN
// line "datagram from an unlisted sender dropped" with sender=<address>, the
// same address again at most once an hour, and at most 10 addresses a minute
// (unnamed=<n> on a line counts the datagrams held back by that bound since
// the line before). The lines are written by a thread of Run's own, so the
// read loop never waits on the log (see unlisted.h). The socket is read in
// batches (see datagram_reader.h) and the allow-list kept as allow_list.h
// says, as by the sFlow collector. Datagrams that fail to decode are discarded,
// data sets whose template is unknown are skipped and data sets whose variable-length fields run
// past the set are cut short; all are counted per sender name and reason (Errors).
//
// Sampling: a sender entry with a sampling rate sets that rate on every record
// of its datagrams, whatever the exporter announced; without one, records keep
// the rate the decoder found (announced by the exporter, else 1).
// SamplingRates tells the rate in force per sender name: the configured one,
// else the rate of the last record the sender's datagrams gave.
//
// Exporter health: the sequence numbers of every stream (IPFIX: sender, source
// port and observation domain, counting records; v9: the same with the source
// id, counting datagrams) go through a SequenceTracker (see
// sequence_tracker.h). A restart drops the decoder's templates and samplers
// of that domain before the datagram that showed it is decoded. Health tells,
// per sender name, the units lost and reordered, the restarts, the records
// whose sampler id was unknown, and when the sender's last datagram came.
//
// The allow-list can be replaced while Run reads (SetSenders, a reload): it is
// an immutable table that the read loop picks up at its next datagram, so the
// per-datagram path takes no lock. The counts of a sender name are kept across
// replacements: a name kept keeps its counts, a new name starts its own, and a
// name no longer listed keeps what it had.
// The Collector owns the exporter names that every FlowRecord.Sender views:
// every name it was ever given stays until the collector goes, so records
// queued before a replacement keep valid names. It must outlive the records
// it produced (in the daemon it lives until exit).
//
// Thread-safety: Run is called once, from one task. SetSenders, Dropped, Errors,
// SamplingRates, ExporterHealth and LocalPort may be called from any thread. Cancellation of Run's
// stop_token shuts the socket down, which wakes a blocked read; a put waiting on a
// full queue wakes too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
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
#include "ipfix/datagram_reader.h"
#include "ipfix/decoder.h"
#include "ipfix/flow_record.h"
#include "ipfix/sequence_tracker.h"
#include "ipfix/unlisted.h"

namespace velmora::ipfix {

struct CollectorOptions {
  // Receive buffer of the socket in bytes; 0 leaves the operating system's
  // default. Set with SO_RCVBUFFORCE where the process may (so the system-wide
  // maximum does not cap it), else with SO_RCVBUF (capped by net.core.rmem_max).
  int rcvbuf = 0;
};

class Collector;

// Resolves `listen` ("host:port" or "[v6]:port"; an empty host means every local
// address, served by one dual-stack IPv6 socket on which IPv4 exporters arrive as
// IPv4-mapped addresses and are folded), binds the socket and builds the
// allow-list (a later entry with the same address replaces an earlier one).
// `queue` must outlive the collector. Errors: "resolve %q: %w", "listen %q: %w",
// "sender %q: %w"; on any error no socket stays open.
Result<std::unique_ptr<Collector>> NewCollector(std::string_view listen,
                                                std::span<const SenderEntry> senders,
                                                BoundedQueue<FlowRecord>& queue,
                                                CollectorOptions opts = {});

// What NewCollector checks besides binding, without opening a socket: that
// `listen` resolves and that every sender address parses, with the same
// errors ("resolve %q: %w", "sender %q: %w"). For checking a configuration
// before it is used.
Status CheckCollectorSettings(std::string_view listen, std::span<const SenderEntry> senders);

class Collector {
 public:
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Reads, filters, decodes and queues datagrams until `stop` is requested
  // (returns kCanceled, also while waiting on a full queue) or the socket fails
  // (returns "read: <reason>"). Closes the socket before it returns on cancellation.
  // Call at most once.
  Status Run(std::stop_token stop);

  // Replaces the allow-list as NewCollector builds it (a later entry with the
  // same address replaces an earlier one); Run takes it up at its next
  // datagram. Fails with "sender %q: %w" and then changes nothing.
  Status SetSenders(std::span<const SenderEntry> senders);

  // Datagrams refused because their source is not on the allow-list.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Datagrams the kernel dropped because the socket's receive buffer was full,
  // as of the latest datagram read (the kernel reports its count with each
  // datagram; 0 where it does not).
  uint64_t SocketDrops() const { return reader_.SocketDrops(); }

  // One count of input from a configured sender that gave no records.
  struct ErrorCount {
    std::string_view sender;  // the sender's configured name
    Fault reason;             // datagrams for the decoding faults, data sets for the others
    uint64_t count;
  };
  // Every non-zero count, by sender name (senders sharing a name share their
  // counts; a name no longer listed keeps its counts) and reason. Safe from
  // any thread; the views live as long as the collector.
  std::vector<ErrorCount> Errors() const;
  // The sampling rate in force for one sender name.
  struct SamplingRate {
    std::string_view sender;
    uint32_t rate;
  };
  // One entry per distinct sender name of the allow-list in force, in
  // configuration order. Safe from any thread; the views live as long as the
  // collector.
  std::vector<SamplingRate> SamplingRates() const;
  // The health of one sender name's exports.
  struct Health {
    std::string_view sender;
    std::array<uint64_t, kSeqUnits> lost{};       // by SeqUnit
    std::array<uint64_t, kSeqUnits> reordered{};  // by SeqUnit
    uint64_t restarts = 0;
    uint64_t unknownSamplers = 0;  // records whose sampler or selector id had no rate
    // When its latest datagram arrived (decodable or not); nothing before the first.
    std::optional<std::chrono::system_clock::time_point> lastSeen;
  };
  // One entry per distinct sender name, in configuration order. Safe from any
  // thread; the views live as long as the collector.
  std::vector<Health> ExporterHealth() const;
  // Handles one datagram from source as Run does with one it read (filter,
  // decode, count, queue), without the socket: for fuzzing and tests. Not to
  // be called while Run runs. Returns kCanceled when stop ends a wait for room
  // in the queue.
  Status HandleForTesting(const IpAddr& source, std::span<const uint8_t> datagram,
                          std::stop_token stop = {}, uint16_t sourcePort = 0);
  // The bound UDP port (useful when listening on port 0).
  uint16_t LocalPort() const { return port_; }
  // The socket's receive buffer size as the kernel reports it (bytes).
  int ReceiveBufferSize() const { return rcvbuf_; }

 private:
  friend Result<std::unique_ptr<Collector>> NewCollector(std::string_view,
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
    std::atomic<uint32_t> rate{1};             // the sampling rate in force
    std::atomic<uint64_t> unknownSamplers{0};  // records whose sampler id had no rate
    std::atomic<int64_t> lastSeenMs{0};        // the latest datagram (ms since the epoch; 0: none)
  };
  // The sender names whose sequence counts are kept: far more than any
  // configuration names, renames by reloads included.
  static constexpr size_t kTrackedNames = 4096;
  using sender = AllowList<row>::Sender;

  Collector(int fd, BoundedQueue<FlowRecord>& queue) : fd_(fd), out_(queue) {}
  // Follows the datagram's sequence number; a restart drops what the decoder
  // learned from the old run. Nothing for a datagram without a usable header.
  std::optional<SequenceTracker::Step> observe(const sender& s, uint16_t sourcePort,
                                               std::span<const uint8_t> datagram);
  void closeSocket();
  // One datagram from source that arrived at arrival: refused, counted or
  // decoded into records and queued. False when stop ended a wait for room
  // in the queue.
  bool handle(const IpAddr& source, uint16_t sourcePort, std::span<const uint8_t> datagram,
              std::chrono::system_clock::time_point arrival, std::vector<FlowRecord>& records,
              std::stop_token stop);
  static void countError(row& r, Fault f, uint64_t n) {
    r.errors[size_t(f)].fetch_add(n, std::memory_order_relaxed);
  }

  int fd_;
  uint16_t port_ = 0;
  int rcvbuf_ = 0;
  AllowList<row> senders_;
  AllowList<row>::Reader sendersInUse_;       // the read loop's
  std::unique_ptr<SequenceTracker> tracker_;  // the read loop's
  Decoder decoder_;
  BoundedQueue<FlowRecord>& out_;
  std::atomic<uint64_t> dropped_{0};
  DatagramReader reader_;
  UnlistedLog unlisted_;
};

}  // namespace velmora::ipfix
