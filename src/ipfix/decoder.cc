#include "ipfix/decoder.h"

#include <cstring>

#include <absl/hash/hash.h>

namespace velmora::ipfix {
namespace {

constexpr size_t kMessageHeaderLen = 16;
constexpr size_t kSetHeaderLen = 4;
constexpr uint16_t kTemplateSetId = 2;
constexpr uint16_t kFirstDataSetId = 256;
constexpr uint16_t kVariableLength = 65535;
constexpr uint16_t kEnterpriseBit = 0x8000;

// What a mapped Information Element fills.
enum Target : uint8_t { kBytes, kPkts, kProto, kFlags, kSPort, kDPort, kSrc, kDst };

// The target of element ie, or -1 when it is not mapped.
int targetOf(uint16_t ie) {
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
    default:
      return -1;
  }
}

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
    case Fault::kVariableLength:
      return "variable-length";
  }
  return "unknown";
}

Status Decoder::DecodeMessage(std::string_view sender, std::span<const uint8_t> message,
                              std::vector<FlowRecord>& out) {
  return Decode(sender, message, out).status;
}

Decoder::Report Decoder::Decode(std::string_view sender, std::span<const uint8_t> message,
                                std::vector<FlowRecord>& out) {
  Report r;
  auto fail = [&r](Fault f, Error e) {
    r.fault = f;
    r.status = Fail(std::move(e));
    return r;
  };
  out.clear();
  if (message.size() < kMessageHeaderLen) {
    return fail(Fault::kShortMessage, Errorf("short message ({} bytes)", message.size()));
  }
  const uint8_t* m = message.data();
  if (uint16_t version = be16(m); version != 10) {
    return fail(Fault::kBadVersion, Errorf("unsupported version {}", version));
  }
  const size_t length = be16(m + 2);
  if (length > message.size()) {
    return fail(Fault::kBadMessageLength,
                Errorf("message length {} exceeds datagram {}", length, message.size()));
  }
  const std::chrono::sys_seconds exportTime{std::chrono::seconds(be32(m + 4))};
  const uint32_t obsDomain = be32(m + 12);

  size_t offset = kMessageHeaderLen;
  while (offset + kSetHeaderLen <= length) {
    const uint16_t setId = be16(m + offset);
    const size_t setLen = be16(m + offset + 2);
    if (setLen < kSetHeaderLen || offset + setLen > length) {
      return fail(Fault::kBadSetLength, Errorf("bad set length {} at offset {}", setLen, offset));
    }
    std::span<const uint8_t> body(m + offset + kSetHeaderLen, setLen - kSetHeaderLen);
    if (setId == kTemplateSetId) {
      parseTemplateSet(sender, obsDomain, body);
    } else if (setId >= kFirstDataSetId) {
      if (auto lost = parseDataSet(sender, obsDomain, setId, body, exportTime, out)) {
        ++(*lost == Fault::kUnknownTemplate ? r.unknownTemplateSets : r.variableLengthSets);
      }
    }  // options templates (3) and reserved ids are skipped
    offset += setLen;
  }
  return r;
}

void Decoder::parseTemplateSet(std::string_view sender, uint32_t obsDomain,
                               std::span<const uint8_t> body) {
  const uint8_t* b = body.data();
  const size_t n = body.size();
  size_t pos = 0;
  while (pos + 4 <= n) {
    const uint16_t id = be16(b + pos);
    const uint16_t count = be16(b + pos + 2);
    pos += 4;
    auto t = std::make_shared<storedTemplate>();
    t->fields.reserve(std::min<size_t>(count, (n - pos) / 4));
    for (uint16_t i = 0; i < count && pos + 4 <= n; ++i) {
      uint16_t ie = be16(b + pos);
      const uint16_t len = be16(b + pos + 2);
      if (ie & kEnterpriseBit) {
        ie &= ~kEnterpriseBit;
        pos += 8;  // the Enterprise Number is stepped over
      } else {
        pos += 4;
      }
      t->fields.push_back({ie, len});
    }
    // Precompute the record length and the mapped fields' places.
    size_t offset = 0;
    for (const templateField& f : t->fields) {
      if (f.length == kVariableLength) t->variable = true;
      const int target = targetOf(f.ie);
      const bool address = target == kSrc || target == kDst;
      if (target >= 0 && (!address || f.length == 4 || f.length == 16)) {
        t->ops.push_back({uint32_t(offset), f.length, uint8_t(target)});
      }
      offset += f.length;
    }
    t->recordLen = offset;

    std::shared_ptr<const storedTemplate> stored = std::move(t);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = templates_.find(templateKeyView{sender, obsDomain, id});
    if (it != templates_.end()) {
      it->second = std::move(stored);
    } else {
      templates_.emplace(templateKey{std::string(sender), obsDomain, id}, std::move(stored));
    }
  }
}

std::optional<Fault> Decoder::parseDataSet(std::string_view sender, uint32_t obsDomain,
                                           uint16_t setId, std::span<const uint8_t> body,
                                           std::chrono::sys_seconds exportTime,
                                           std::vector<FlowRecord>& out) {
  std::shared_ptr<const storedTemplate> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = templates_.find(templateKeyView{sender, obsDomain, setId});
    // Records before their template are lost.
    if (it == templates_.end()) return Fault::kUnknownTemplate;
    t = it->second;
  }
  if (t->variable) return Fault::kVariableLength;
  if (t->recordLen == 0) return std::nullopt;  // a template without fields describes no records
  const size_t count = body.size() / t->recordLen;
  if (count == 0) return std::nullopt;
  const size_t at = out.size();
  out.resize(at + count);  // zeroed records, filled in place
  const uint8_t* p = body.data();
  for (size_t i = 0; i < count; ++i, p += t->recordLen) {
    decodeRecord(sender, exportTime, *t, p, out[at + i]);
  }
  return std::nullopt;
}

void Decoder::decodeRecord(std::string_view sender, std::chrono::sys_seconds exportTime,
                           const storedTemplate& t, const uint8_t* record, FlowRecord& r) {
  r.Sender = sender;
  r.TS = exportTime;
  for (const fieldOp& op : t.ops) {
    const uint8_t* p = record + op.offset;
    switch (op.target) {
      case kBytes:
        r.Bytes = readUint(p, op.length);
        break;
      case kPkts:
        r.Pkts = readUint(p, op.length);
        break;
      case kProto:
        r.Proto = uint8_t(readUint(p, op.length));
        break;
      case kFlags:
        r.TCPFlags = uint8_t(readUint(p, op.length));
        r.HasFlags = true;
        break;
      case kSPort:
        r.SPort = uint16_t(readUint(p, op.length));
        break;
      case kDPort:
        r.DPort = uint16_t(readUint(p, op.length));
        break;
      case kSrc:
        r.Src = op.length == 4 ? IpAddr::V4(p) : IpAddr::V6(p);
        break;
      case kDst:
        r.Dst = op.length == 4 ? IpAddr::V4(p) : IpAddr::V6(p);
        break;
    }
  }
}

}  // namespace velmora::ipfix
