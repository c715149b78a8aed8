#include "ipfix/decoder.h"

#include <algorithm>
#include <cstring>

#include <absl/hash/hash.h>

namespace velmora::ipfix {
namespace {

constexpr size_t kMessageHeaderLen = 16;
constexpr size_t kV9HeaderLen = 20;
constexpr size_t kSetHeaderLen = 4;
constexpr uint16_t kV9TemplateSetId = 0;
constexpr uint16_t kV9OptionsTemplateSetId = 1;
constexpr uint16_t kTemplateSetId = 2;
constexpr uint16_t kOptionsTemplateSetId = 3;
constexpr uint16_t kFirstDataSetId = 256;
constexpr uint16_t kVariableLength = 65535;
constexpr uint16_t kEnterpriseBit = 0x8000;

// What a mapped Information Element fills.
enum Target : uint8_t {
  kBytes,
  kPkts,
  kProto,
  kFlags,
  kSPort,
  kDPort,
  kSrc,
  kDst,
  kSamplingInterval,  // samplingInterval (34), samplerRandomInterval (50)
  kPacketInterval,    // samplingPacketInterval (305)
  kPacketSpace,       // samplingPacketSpace (306)
  kStartSeconds,      // flowStartSeconds (150)
  kEndSeconds,        // flowEndSeconds (151)
  kStartMillis,       // flowStartMilliseconds (152)
  kEndMillis,         // flowEndMilliseconds (153)
  kStartNtp,          // flowStartMicroseconds (154), flowStartNanoseconds (156)
  kEndNtp,            // flowEndMicroseconds (155), flowEndNanoseconds (157)
  kStartUptime,       // flowStartSysUpTime / v9 FIRST_SWITCHED (22)
  kEndUptime,         // flowEndSysUpTime / v9 LAST_SWITCHED (21)
  kSamplerId,         // samplerId (48; v9 FLOW_SAMPLER_ID)
  kSelectorId,        // selectorId (302)
  kNoTarget = 0xFF,
};

// The target of element ie, or kNoTarget when it is not mapped.
uint8_t targetOf(uint16_t ie) {
  switch (ie) {
    case 1:
      return kBytes;
    case 2:
      return kPkts;
    case 4:
      return kProto;
    case 6:
      return kFlags;
    case 7:
      return kSPort;
    case 11:
      return kDPort;
    case 8:
    case 27:
      return kSrc;
    case 12:
    case 28:
      return kDst;
    case 34:
    case 50:
      return kSamplingInterval;
    case 305:
      return kPacketInterval;
    case 306:
      return kPacketSpace;
    case 150:
      return kStartSeconds;
    case 151:
      return kEndSeconds;
    case 152:
      return kStartMillis;
    case 153:
      return kEndMillis;
    case 154:
    case 156:
      return kStartNtp;
    case 155:
    case 157:
      return kEndNtp;
    case 22:
      return kStartUptime;
    case 21:
      return kEndUptime;
    case 48:
      return kSamplerId;
    case 302:
      return kSelectorId;
    default:
      return kNoTarget;
  }
}

bool isSampling(uint8_t target) { return target >= kSamplingInterval && target <= kPacketSpace; }
bool isTime(uint8_t target) { return target >= kStartSeconds && target <= kEndUptime; }
bool isSamplerId(uint8_t target) { return target == kSamplerId || target == kSelectorId; }

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// uintN over len bytes at p, with fast paths for the usual widths.
inline uint64_t readUint(const uint8_t* p, size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return be16(p);
    case 4:
      return be32(p);
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < len; ++i) v = v << 8 | p[i];
      return v;
    }
  }
}

// The sampling fields of one record as read.
struct samplingFields {
  uint64_t interval = 0;     // samplingInterval or samplerRandomInterval
  uint64_t pktInterval = 0;  // samplingPacketInterval
  uint64_t pktSpace = 0;     // samplingPacketSpace
  uint16_t samplerIe = 0;    // 48 or 302 when the record names its sampler, else 0
  uint64_t samplerId = 0;

  // The rate they give, or 0 when they give none: one packet in every
  // (interval + space) / interval (rounded) is exported; the packet counts of
  // the newer elements win over the older interval elements.
  uint32_t rate() const {
    uint64_t r = 0;
    if (pktInterval > 0) {
      const unsigned __int128 n = (unsigned __int128)pktInterval + pktSpace;
      const unsigned __int128 q = (n + pktInterval / 2) / pktInterval;
      r = q > UINT32_MAX ? UINT32_MAX : uint64_t(q);
    } else if (interval > 0) {
      r = interval;
    }
    return uint32_t(std::min<uint64_t>(r, UINT32_MAX));
  }
};

// The start and end times of one record as read, in milliseconds on their
// clock: the wall clock (flowStart/End Seconds, Milliseconds, Micro- and
// Nanoseconds) or the exporter's uptime (v9 FIRST/LAST_SWITCHED and IPFIX
// flowStart/EndSysUpTime).
struct timeFields {
  enum Clock : uint8_t { kNone, kWall, kUptime };
  uint64_t start = 0;
  uint64_t end = 0;
  Clock startClock = kNone;
  Clock endClock = kNone;

  // The record's duration in milliseconds, or 0 when its times are missing,
  // on different clocks or run backwards. The 32-bit uptime of v9 and IPFIX
  // wraps after 49.7 days: an end before the start is taken as past the wrap
  // when that gives at most a day.
  uint32_t durationMs() const {
    static constexpr uint32_t kMaxWrappedMs = 24 * 3600 * 1000;
    if (startClock == kNone || startClock != endClock) return 0;
    if (end < start) {
      if (startClock != kUptime) return 0;
      const uint32_t d = uint32_t(end - start);
      return d <= kMaxWrappedMs ? d : 0;
    }
    return uint32_t(std::min<uint64_t>(end - start, UINT32_MAX));
  }
};

// Milliseconds of a 64-bit NTP timestamp (seconds since 1900 and a binary
// fraction); both ends of a duration share the era offset, so it is kept.
inline uint64_t ntpMillis(uint64_t v) {
  return (v >> 32) * 1000 + (((v & 0xFFFFFFFF) * 1000) >> 32);
}

// Reads one field of len bytes at p into its target; kSampling: the sampling
// elements are read too (into s). An address of another length than 4 or 16
// is left as it was.
template <bool kSampling>
inline void readField(uint8_t target, const uint8_t* p, size_t len, FlowRecord& r,
                      samplingFields& s, timeFields& tm) {
  switch (target) {
    case kBytes:
      r.Bytes = readUint(p, len);
      break;
    case kPkts:
      r.Pkts = readUint(p, len);
      break;
    case kProto:
      r.Proto = uint8_t(readUint(p, len));
      break;
    case kFlags:
      r.TCPFlags = uint8_t(readUint(p, len));
      r.HasFlags = true;
      break;
    case kSPort:
      r.SPort = uint16_t(readUint(p, len));
      break;
    case kDPort:
      r.DPort = uint16_t(readUint(p, len));
      break;
    case kSrc:
      if (len == 4) {
        r.Src.AssignV4(p);
      } else if (len == 16) {
        r.Src = IpAddr::V6(p);
      }
      break;
    case kDst:
      if (len == 4) {
        r.Dst.AssignV4(p);
      } else if (len == 16) {
        r.Dst = IpAddr::V6(p);
      }
      break;
    case kSamplingInterval:
      if constexpr (kSampling) s.interval = readUint(p, len);
      break;
    case kPacketInterval:
      if constexpr (kSampling) s.pktInterval = readUint(p, len);
      break;
    case kPacketSpace:
      if constexpr (kSampling) s.pktSpace = readUint(p, len);
      break;
    case kStartSeconds:
      tm.start = readUint(p, len) * 1000;
      tm.startClock = timeFields::kWall;
      break;
    case kEndSeconds:
      tm.end = readUint(p, len) * 1000;
      tm.endClock = timeFields::kWall;
      break;
    case kStartMillis:
      tm.start = readUint(p, len);
      tm.startClock = timeFields::kWall;
      break;
    case kEndMillis:
      tm.end = readUint(p, len);
      tm.endClock = timeFields::kWall;
      break;
    case kStartNtp:
      tm.start = len == 8 ? ntpMillis(readUint(p, len)) : 0;
      tm.startClock = len == 8 ? timeFields::kWall : timeFields::kNone;
      break;
    case kEndNtp:
      tm.end = len == 8 ? ntpMillis(readUint(p, len)) : 0;
      tm.endClock = len == 8 ? timeFields::kWall : timeFields::kNone;
      break;
    case kStartUptime:
      tm.start = readUint(p, len);
      tm.startClock = timeFields::kUptime;
      break;
    case kEndUptime:
      tm.end = readUint(p, len);
      tm.endClock = timeFields::kUptime;
      break;
    case kSamplerId:
    case kSelectorId:
      if constexpr (kSampling) {
        s.samplerIe = target == kSamplerId ? 48 : 302;
        s.samplerId = readUint(p, len);
      }
      break;
  }
}

}  // namespace

uint64_t uintN(std::span<const uint8_t> b) { return readUint(b.data(), b.size()); }

std::unique_ptr<Decoder> NewDecoder() { return std::make_unique<Decoder>(); }

size_t Decoder::keyHash::operator()(const templateKeyView& k) const {
  return absl::HashOf(k.sender, k.obsDomain, k.id);
}

Decoder::Decoded Decoder::DecodeMessage(std::string_view sender, std::span<const uint8_t> message) {
  Decoded d;
  if (Status s = DecodeMessage(sender, message, d.records); !s) d.err = std::move(s).error();
  return d;
}

std::string_view FaultName(Fault f) {
  switch (f) {
    case Fault::kShortMessage:
      return "short-message";
    case Fault::kBadVersion:
      return "bad-version";
    case Fault::kBadMessageLength:
      return "bad-message-length";
    case Fault::kBadSetLength:
      return "bad-set-length";
    case Fault::kUnknownTemplate:
      return "unknown-template";
    case Fault::kBadFieldLength:
      return "bad-field-length";
  }
  return "unknown";
}

std::optional<MessageHeader> PeekHeader(std::span<const uint8_t> message) {
  if (message.size() < kMessageHeaderLen) return std::nullopt;
  const uint8_t* m = message.data();
  MessageHeader h;
  h.version = be16(m);
  if (h.version == 10) {
    h.sequence = be32(m + 8);
    h.domain = be32(m + 12);
    return h;
  }
  if (h.version == 9 && message.size() >= kV9HeaderLen) {
    h.uptimeMs = be32(m + 4);
    h.sequence = be32(m + 12);
    h.domain = be32(m + 16);
    return h;
  }
  return std::nullopt;
}

Status Decoder::DecodeMessage(std::string_view sender, std::span<const uint8_t> message,
                              std::vector<FlowRecord>& out) {
  return Decode(sender, message, out).status;
}

namespace {
// Fills a failed report.
Decoder::Report failed(Fault f, Error e) {
  Decoder::Report r;
  r.fault = f;
  r.status = Fail(std::move(e));
  return r;
}
}  // namespace

Decoder::Report Decoder::Decode(std::string_view sender, std::span<const uint8_t> message,
                                std::vector<FlowRecord>& out) {
  out.clear();
  if (message.size() < kMessageHeaderLen) {
    return failed(Fault::kShortMessage, Errorf("short message ({} bytes)", message.size()));
  }
  switch (const uint16_t version = be16(message.data())) {
    case 10:
      return decodeV10(sender, message, out);
    case 9:
      return decodeV9(sender, message, out);
    default:
      return failed(Fault::kBadVersion, Errorf("unsupported version {}", version));
  }
}

Decoder::Report Decoder::decodeV10(std::string_view sender, std::span<const uint8_t> message,
                                   std::vector<FlowRecord>& out) {
  const uint8_t* m = message.data();
  const size_t length = be16(m + 2);
  if (length > message.size()) {
    return failed(Fault::kBadMessageLength,
                  Errorf("message length {} exceeds datagram {}", length, message.size()));
  }
  const std::chrono::sys_seconds exportTime{std::chrono::seconds(be32(m + 4))};
  const uint32_t obsDomain = be32(m + 12);
  Report r;
  walkSets(sender, obsDomain, exportTime, message.first(length), kMessageHeaderLen, false, out, r);
  return r;
}

// A NetFlow v9 packet has no length of its own: it fills the datagram. Its
// Count field (records in the packet) is not needed to walk it and is not read.
Decoder::Report Decoder::decodeV9(std::string_view sender, std::span<const uint8_t> message,
                                  std::vector<FlowRecord>& out) {
  if (message.size() < kV9HeaderLen) {
    return failed(Fault::kShortMessage, Errorf("short message ({} bytes)", message.size()));
  }
  const uint8_t* m = message.data();
  const std::chrono::sys_seconds exportTime{std::chrono::seconds(be32(m + 8))};
  const uint32_t sourceId = be32(m + 16);
  Report r;
  walkSets(sender, sourceId, exportTime, message, kV9HeaderLen, true, out, r);
  return r;
}

void Decoder::walkSets(std::string_view sender, uint32_t obsDomain,
                       std::chrono::sys_seconds exportTime, std::span<const uint8_t> message,
                       size_t first, bool v9, std::vector<FlowRecord>& out, Report& r) {
  const uint8_t* m = message.data();
  const size_t length = message.size();
  size_t offset = first;
  while (offset + kSetHeaderLen <= length) {
    const uint16_t setId = be16(m + offset);
    const size_t setLen = be16(m + offset + 2);
    if (setLen < kSetHeaderLen || offset + setLen > length) {
      r.fault = Fault::kBadSetLength;
      r.status = Failf("bad set length {} at offset {}", setLen, offset);
      return;
    }
    std::span<const uint8_t> body(m + offset + kSetHeaderLen, setLen - kSetHeaderLen);
    if (setId >= kFirstDataSetId) {
      if (auto lost = parseDataSet(sender, obsDomain, setId, body, exportTime, out, r)) {
        ++(*lost == Fault::kUnknownTemplate ? r.unknownTemplateSets : r.badFieldLengthSets);
      }
    } else if (!v9 && setId == kTemplateSetId) {
      parseTemplateSet(sender, obsDomain, body, templateForm::kIpfix);
    } else if (!v9 && setId == kOptionsTemplateSetId) {
      parseTemplateSet(sender, obsDomain, body, templateForm::kIpfixOptions);
    } else if (v9 && setId == kV9TemplateSetId) {
      parseTemplateSet(sender, obsDomain, body, templateForm::kV9);
    } else if (v9 && setId == kV9OptionsTemplateSetId) {
      parseTemplateSet(sender, obsDomain, body, templateForm::kV9Options);
    }  // reserved set ids are skipped
    offset += setLen;
  }
}

// Template records by form (all numbers 2 bytes):
//   IPFIX template:          id, field count, specifiers
//   IPFIX options template:  id, field count, scope field count, specifiers
//                            (field count 0 withdraws: no scope field count)
//   v9 template:             id, field count, specifiers
//   v9 options template:     id, scope length, options length (both in bytes,
//                            4 per specifier), scope specifiers, option specifiers
// An IPFIX specifier with the enterprise bit carries a 4-byte Enterprise
// Number; v9 has no enterprise bit (types of 32768 and above are just types)
// and no variable-length fields. A template cut short by the end of the set is
// stored with the specifiers present.
void Decoder::parseTemplateSet(std::string_view sender, uint32_t obsDomain,
                               std::span<const uint8_t> body, templateForm form) {
  const bool ipfix = form == templateForm::kIpfix || form == templateForm::kIpfixOptions;
  const bool options = form == templateForm::kIpfixOptions || form == templateForm::kV9Options;
  const uint8_t* b = body.data();
  const size_t n = body.size();
  const size_t head = form == templateForm::kV9Options ? 6 : 4;
  size_t pos = 0;
  while (pos + head <= n) {
    const uint16_t id = be16(b + pos);
    size_t count = 0;
    size_t scopeCount = 0;
    switch (form) {
      case templateForm::kIpfix:
      case templateForm::kV9:
        count = be16(b + pos + 2);
        pos += 4;
        break;
      case templateForm::kIpfixOptions:
        count = be16(b + pos + 2);
        pos += 4;
        if (count > 0) {
          if (pos + 2 > n) return;
          scopeCount = be16(b + pos);
          pos += 2;
        }
        break;
      case templateForm::kV9Options:
        scopeCount = be16(b + pos + 2) / 4;
        count = scopeCount + be16(b + pos + 4) / 4;
        pos += 6;
        break;
    }
    if (ipfix && count == 0) {
      // A withdrawal; id 2 (template set) or 3 (options template set) withdraws them all.
      withdrawTemplate(sender, obsDomain, id,
                       id == (options ? kOptionsTemplateSetId : kTemplateSetId), options);
      continue;
    }
    auto t = std::make_shared<storedTemplate>();
    t->options = options;
    t->fields.reserve(std::min<size_t>(count, (n - pos) / 4));
    for (size_t i = 0; i < count && pos + 4 <= n; ++i) {
      uint16_t ie = be16(b + pos);
      const uint16_t len = be16(b + pos + 2);
      if (ipfix && (ie & kEnterpriseBit)) {
        ie &= ~kEnterpriseBit;
        pos += 8;  // the Enterprise Number is stepped over
      } else {
        pos += 4;
      }
      t->fields.push_back({ie, len});
    }
    // Precompute the record length and the mapped fields' places. An options
    // template maps only the sampling elements of its non-scope fields; a v9
    // scope field's type is a scope kind (system, interface, ...), not an element.
    size_t offset = 0;
    for (size_t i = 0; i < t->fields.size(); ++i) {
      const templateField& f = t->fields[i];
      const bool variable = ipfix && f.length == kVariableLength;
      uint8_t target = targetOf(f.ie);
      if (options) {
        // An options record maps the sampling elements of its option fields,
        // and a sampler or selector id among its option fields or (IPFIX)
        // its scope fields.
        const bool scope = i < scopeCount;
        const bool keep = isSamplerId(target) ? (!scope || ipfix) : (!scope && isSampling(target));
        if (!keep) target = kNoTarget;
      }
      const bool address = target == kSrc || target == kDst;
      if (variable) {
        t->variable = true;
      } else if (address && f.length != 4 && f.length != 16) {
        target = kNoTarget;  // an address of unsupported length is stepped over
      }
      if (target != kNoTarget && isSampling(target)) t->sampling = true;
      if (target != kNoTarget && isTime(target)) t->timed = true;
      if (target != kNoTarget && isSamplerId(target)) t->sampler = true;
      if (target != kNoTarget && !variable) {
        t->ops.push_back({uint32_t(offset), f.length, target});
      }
      t->targets.push_back(target);
      offset += variable ? 1 : f.length;  // a variable-length field takes at least its prefix
    }
    t->recordLen = offset;
    if (!t->variable) t->targets.clear();  // fixed-length records are read through ops
    storeTemplate(sender, obsDomain, id, std::move(t));
  }
}

void Decoder::storeTemplate(std::string_view sender, uint32_t obsDomain, uint16_t id,
                            std::shared_ptr<storedTemplate> t) {
  std::shared_ptr<const storedTemplate> stored = std::move(t);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = templates_.find(templateKeyView{sender, obsDomain, id});
  if (it != templates_.end()) {
    it->second = std::move(stored);
  } else {
    templates_.emplace(templateKey{std::string(sender), obsDomain, id}, std::move(stored));
  }
}

void Decoder::withdrawTemplate(std::string_view sender, uint32_t obsDomain, uint16_t id, bool all,
                               bool options) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!all) {
    if (auto it = templates_.find(templateKeyView{sender, obsDomain, id}); it != templates_.end()) {
      templates_.erase(it);
    }
    return;
  }
  absl::erase_if(templates_, [&](const auto& kv) {
    return kv.first.obsDomain == obsDomain && kv.first.sender == sender &&
           kv.second->options == options;
  });
}

void Decoder::Forget(std::string_view sender, uint32_t obsDomain) {
  std::lock_guard<std::mutex> lock(mu_);
  absl::erase_if(templates_, [&](const auto& kv) {
    return kv.first.obsDomain == obsDomain && kv.first.sender == sender;
  });
  if (auto it = samplers_.find(templateKeyView{sender, obsDomain, 0}); it != samplers_.end()) {
    samplers_.erase(it);
  }
}

std::optional<Fault> Decoder::parseDataSet(std::string_view sender, uint32_t obsDomain,
                                           uint16_t setId, std::span<const uint8_t> body,
                                           std::chrono::sys_seconds exportTime,
                                           std::vector<FlowRecord>& out, Report& rep) {
  std::shared_ptr<const storedTemplate> t;
  std::shared_ptr<const samplerMap> samplers;
  uint32_t rate = 1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = templates_.find(templateKeyView{sender, obsDomain, setId});
    // Records before their template are lost.
    if (it == templates_.end()) return Fault::kUnknownTemplate;
    t = it->second;
    if (!rates_.empty()) {
      if (auto r = rates_.find(templateKeyView{sender, obsDomain, 0}); r != rates_.end()) {
        rate = r->second;
      }
    }
    if (t->sampler && !samplers_.empty()) {
      if (auto m = samplers_.find(templateKeyView{sender, obsDomain, 0}); m != samplers_.end()) {
        samplers = m->second;
      }
    }
  }
  if (t->options) return parseOptionsDataSet(sender, obsDomain, *t, body, rep.dataRecords);
  const recordContext ctx{sender, exportTime, rate, samplers.get(), &rep.unknownSamplerRecords};
  if (t->variable) {
    const size_t before = out.size();
    auto fault = parseVariableDataSet(ctx, *t, body, out);
    rep.dataRecords += uint32_t(out.size() - before);
    return fault;
  }
  if (t->recordLen == 0) return std::nullopt;  // a template without fields describes no records
  const size_t count = body.size() / t->recordLen;
  if (count == 0) return std::nullopt;
  rep.dataRecords += uint32_t(count);
  const size_t at = out.size();
  // Default records, filled in place: copies of one blank record, which g++
  // makes plain stores, where resize cleared each record with a string
  // instruction whose start-up cost was most of the work.
  static constexpr FlowRecord kBlank{};
  out.insert(out.end(), count, kBlank);
  const uint8_t* p = body.data();
  if (t->sampling || t->sampler) {
    for (size_t i = 0; i < count; ++i, p += t->recordLen) {
      decodeSampledRecord(ctx, *t, p, out[at + i]);
    }
  } else {
    for (size_t i = 0; i < count; ++i, p += t->recordLen) {
      decodeRecord(sender, exportTime, rate, *t, p, out[at + i]);
    }
  }
  return std::nullopt;
}

namespace {

// Cuts the records of a variable-length template from body, one field at a
// time: a field of length 65535 is preceded by its length in one byte, or
// by 255 and the length in two bytes. field(i, bytes, len) sees every field
// and done() the end of every record. Stops at the end of the set, or when
// fewer bytes remain than the shortest record (padding); false when a length
// ran past the set, which leaves the record it belonged to unfinished.
template <class Field, class Done>
bool cutVariable(const std::vector<uint8_t>& targets, const auto& fields, size_t minLen,
                 std::span<const uint8_t> body, Field field, Done done) {
  const uint8_t* b = body.data();
  const size_t n = body.size();
  size_t pos = 0;
  while (n - pos >= minLen && pos < n) {
    for (size_t i = 0; i < fields.size(); ++i) {
      size_t len = fields[i].length;
      if (len == kVariableLength) {
        if (pos + 1 > n) return false;
        len = b[pos++];
        if (len == 255) {
          if (pos + 2 > n) return false;
          len = be16(b + pos);
          pos += 2;
        }
      }
      if (len > n - pos) return false;
      field(targets[i], b + pos, len);
      pos += len;
    }
    done();
  }
  return true;
}

}  // namespace

namespace {

// The rate of a record whose sampling fields are s: its own, else its
// sampler's, else the domain's (ctx.rate). A sampler missing from the map is
// counted.
inline uint32_t rateOf(const samplingFields& s, uint32_t domainRate,
                       const absl::flat_hash_map<std::pair<uint16_t, uint64_t>, uint32_t>* samplers,
                       uint32_t* unknown) {
  if (const uint32_t own = s.rate(); own > 0) return own;
  if (s.samplerIe != 0) {
    if (samplers != nullptr) {
      if (auto it = samplers->find(std::pair<uint16_t, uint64_t>{s.samplerIe, s.samplerId});
          it != samplers->end()) {
        return it->second;
      }
    }
    ++*unknown;
  }
  return domainRate;
}

}  // namespace

std::optional<Fault> Decoder::parseVariableDataSet(const recordContext& ctx,
                                                   const storedTemplate& t,
                                                   std::span<const uint8_t> body,
                                                   std::vector<FlowRecord>& out) {
  FlowRecord r;
  samplingFields s;
  timeFields tm;
  auto reset = [&] {
    r = FlowRecord{};
    r.Sender = ctx.sender;
    r.TS = ctx.exportTime;
    r.SamplingRate = ctx.rate;
    s = samplingFields{};
    tm = timeFields{};
  };
  reset();
  const bool ok = cutVariable(
      t.targets, t.fields, t.recordLen, body,
      [&](uint8_t target, const uint8_t* p, size_t len) {
        readField<true>(target, p, len, r, s, tm);
      },
      [&] {
        if (t.sampling || t.sampler) {
          r.SamplingRate = rateOf(s, ctx.rate, ctx.samplers, ctx.unknownSamplers);
        }
        if (t.timed) r.DurationMs = tm.durationMs();
        out.push_back(r);
        reset();
      });
  if (!ok) return Fault::kBadFieldLength;
  return std::nullopt;
}

std::optional<Fault> Decoder::parseOptionsDataSet(std::string_view sender, uint32_t obsDomain,
                                                  const storedTemplate& t,
                                                  std::span<const uint8_t> body,
                                                  uint32_t& records) {
  uint32_t learned = 0;
  // Sampler rates as announced, in order (a later one for the same sampler wins).
  std::vector<std::pair<samplerKey, uint32_t>> announced;
  samplingFields s;
  FlowRecord unused;  // options templates map sampling elements only
  timeFields unusedTimes;
  auto read = [&](uint8_t target, const uint8_t* p, size_t len) {
    readField<true>(target, p, len, unused, s, unusedTimes);
  };
  auto done = [&] {
    ++records;
    if (const uint32_t r = s.rate(); r > 0) {
      learned = r;  // the last record's rate wins
      if (s.samplerIe != 0) announced.push_back({{s.samplerIe, s.samplerId}, r});
    }
    s = samplingFields{};
  };
  bool ok = true;
  if (t.variable) {
    ok = cutVariable(t.targets, t.fields, t.recordLen, body, read, done);
  } else if (t.recordLen > 0) {
    for (size_t at = 0; at + t.recordLen <= body.size(); at += t.recordLen) {
      for (const fieldOp& op : t.ops) read(op.target, body.data() + at + op.offset, op.length);
      done();
    }
  }
  if (learned > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = rates_.find(templateKeyView{sender, obsDomain, 0});
    if (it != rates_.end()) {
      it->second = learned;
    } else {
      rates_.emplace(templateKey{std::string(sender), obsDomain, 0}, learned);
    }
    if (!announced.empty()) {
      // A new map replaces the old one: data sets decoding meanwhile keep theirs.
      auto m = samplers_.find(templateKeyView{sender, obsDomain, 0});
      auto next = m != samplers_.end() ? std::make_shared<samplerMap>(*m->second)
                                       : std::make_shared<samplerMap>();
      for (const auto& [key, rate] : announced) (*next)[key] = rate;
      if (m != samplers_.end()) {
        m->second = std::move(next);
      } else {
        samplers_.emplace(templateKey{std::string(sender), obsDomain, 0}, std::move(next));
      }
    }
  }
  if (!ok) return Fault::kBadFieldLength;
  return std::nullopt;
}

void Decoder::decodeRecord(std::string_view sender, std::chrono::sys_seconds exportTime,
                           uint32_t rate, const storedTemplate& t, const uint8_t* record,
                           FlowRecord& r) {
  r.Sender = sender;
  r.TS = exportTime;
  r.SamplingRate = rate;
  samplingFields s;
  timeFields tm;
  for (const fieldOp& op : t.ops)
    readField<false>(op.target, record + op.offset, op.length, r, s, tm);
  if (t.timed) r.DurationMs = tm.durationMs();
}

void Decoder::decodeSampledRecord(const recordContext& ctx, const storedTemplate& t,
                                  const uint8_t* record, FlowRecord& r) {
  r.Sender = ctx.sender;
  r.TS = ctx.exportTime;
  samplingFields s;
  timeFields tm;
  for (const fieldOp& op : t.ops)
    readField<true>(op.target, record + op.offset, op.length, r, s, tm);
  r.SamplingRate = rateOf(s, ctx.rate, ctx.samplers, ctx.unknownSamplers);
  if (t.timed) r.DurationMs = tm.durationMs();
}

}  // namespace velmora::ipfix
