// Writes IPFIX and NetFlow v9 messages for tests, fuzz seeds and benchmarks.
//
// MessageBuilder assembles one IPFIX message from sets (V9Builder one NetFlow
// v9 packet); Build() fills in the header length unless a test overrides it. Helpers write template
// sets with any field specifiers (enterprise-specific ones included) and data records field by
// field, so tests can express both well-formed datagrams and the malformed ones the decoder must
// survive. Not thread-safe; a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ip.h"
#include "ipfix/flow_record.h"

namespace velmora::ipfix::testing {

using Bytes = std::vector<uint8_t>;

// Appends v as a big-endian number of len bytes (high bytes cut off).
inline void PutUint(Bytes& b, uint64_t v, size_t len) {
  for (size_t i = len; i-- > 0;) b.push_back(i >= 8 ? 0 : uint8_t(v >> (8 * i)));
}
// Appends the address's 4 or 16 network-order bytes.
inline void PutAddr(Bytes& b, const IpAddr& a) {
  const size_t n = a.Is4() ? 4 : 16;
  b.insert(b.end(), a.data(), a.data() + n);
}

// One field specifier; a non-zero enterprise writes the 8-byte form.
struct FieldSpec {
  uint16_t ie;
  uint16_t length;
  uint32_t enterprise = 0;
};

// One template record; count overrides the Field Count written.
struct Template {
  uint16_t id;
  std::vector<FieldSpec> fields;
  std::optional<uint16_t> count = std::nullopt;
};

// The body of a template set holding the given templates.
inline Bytes TemplateBody(std::initializer_list<Template> templates) {
  Bytes b;
  for (const Template& t : templates) {
    PutUint(b, t.id, 2);
    PutUint(b, t.count.value_or(uint16_t(t.fields.size())), 2);
    for (const FieldSpec& s : t.fields) {
      PutUint(b, s.enterprise != 0 ? (s.ie | 0x8000) : s.ie, 2);
      PutUint(b, s.length, 2);
      if (s.enterprise != 0) PutUint(b, s.enterprise, 4);
    }
  }
  return b;
}

// The body of an IPFIX options template set: one options template whose first
// scopeCount fields are scope fields.
inline Bytes OptionsTemplateBody(uint16_t id, uint16_t scopeCount,
                                 std::initializer_list<FieldSpec> fields) {
  Bytes b;
  PutUint(b, id, 2);
  PutUint(b, fields.size(), 2);
  PutUint(b, scopeCount, 2);
  for (const FieldSpec& s : fields) {
    PutUint(b, s.enterprise != 0 ? (s.ie | 0x8000) : s.ie, 2);
    PutUint(b, s.length, 2);
    if (s.enterprise != 0) PutUint(b, s.enterprise, 4);
  }
  return b;
}

// The body of a NetFlow v9 options template flowset: scope fields (type is a
// scope kind: 1 system, 2 interface, ...), then option fields.
inline Bytes V9OptionsTemplateBody(uint16_t id, std::initializer_list<FieldSpec> scopes,
                                   std::initializer_list<FieldSpec> options) {
  Bytes b;
  PutUint(b, id, 2);
  PutUint(b, 4 * scopes.size(), 2);
  PutUint(b, 4 * options.size(), 2);
  for (const FieldSpec& s : scopes) {
    PutUint(b, s.ie, 2);
    PutUint(b, s.length, 2);
  }
  for (const FieldSpec& s : options) {
    PutUint(b, s.ie, 2);
    PutUint(b, s.length, 2);
  }
  return b;
}

// Appends a variable-length field: its length in one byte, or 255 and two
// bytes when long3 is set or it does not fit in one, then the bytes.
inline void PutVariable(Bytes& b, std::span<const uint8_t> v, bool long3 = false) {
  if (long3 || v.size() >= 255) {
    b.push_back(255);
    PutUint(b, v.size(), 2);
  } else {
    b.push_back(uint8_t(v.size()));
  }
  b.insert(b.end(), v.begin(), v.end());
}

// The usual exporter templates: the eight fields that carry the mapped
// elements for one address family.
inline Template V4Template(uint16_t id) {
  return {id, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}, {6, 1}, {2, 8}, {1, 8}}, {}};
}
inline Template V6Template(uint16_t id) {
  return {id, {{27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1}, {6, 1}, {2, 8}, {1, 8}}, {}};
}
// Appends one record of V4Template or V6Template (by f.Src's family).
inline void PutRecord(Bytes& b, const FlowRecord& f) {
  PutAddr(b, f.Src);
  PutAddr(b, f.Dst);
  PutUint(b, f.SPort, 2);
  PutUint(b, f.DPort, 2);
  PutUint(b, f.Proto, 1);
  PutUint(b, f.TCPFlags, 1);
  PutUint(b, f.Pkts, 8);
  PutUint(b, f.Bytes, 8);
}

class MessageBuilder {
 public:
  explicit MessageBuilder(uint32_t exportTime = 1700000000, uint32_t obsDomain = 1)
      : exportTime_(exportTime), obsDomain_(obsDomain) {}

  MessageBuilder& Version(uint16_t v) {
    version_ = v;
    return *this;
  }
  // The header's Sequence Number (data records sent before; 0 unless set).
  MessageBuilder& Sequence(uint32_t seq) {
    sequence_ = seq;
    return *this;
  }
  // Writes this header Length instead of the real one.
  MessageBuilder& Length(uint16_t len) {
    length_ = len;
    return *this;
  }
  // A set with the given id and body; setLen overrides the set Length written.
  MessageBuilder& Set(uint16_t id, std::span<const uint8_t> body,
                      std::optional<uint16_t> setLen = {}) {
    PutUint(sets_, id, 2);
    PutUint(sets_, setLen.value_or(uint16_t(body.size() + 4)), 2);
    sets_.insert(sets_.end(), body.begin(), body.end());
    return *this;
  }
  MessageBuilder& Templates(std::initializer_list<Template> templates) {
    Bytes body = TemplateBody(templates);
    return Set(2, body);
  }
  // A data set of records written with PutRecord.
  MessageBuilder& Records(uint16_t id, std::span<const FlowRecord> records) {
    Bytes body;
    for (const FlowRecord& f : records) PutRecord(body, f);
    return Set(id, body);
  }
  // Raw bytes after the sets written so far.
  MessageBuilder& Raw(std::span<const uint8_t> bytes) {
    sets_.insert(sets_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  Bytes Build() const {
    Bytes m;
    PutUint(m, version_, 2);
    PutUint(m, length_.value_or(uint16_t(16 + sets_.size())), 2);
    PutUint(m, exportTime_, 4);
    PutUint(m, sequence_, 4);
    PutUint(m, obsDomain_, 4);
    m.insert(m.end(), sets_.begin(), sets_.end());
    return m;
  }

 private:
  uint32_t exportTime_;
  uint32_t obsDomain_;
  uint16_t version_ = 10;
  uint32_t sequence_ = 0;
  std::optional<uint16_t> length_;
  Bytes sets_;
};

// One NetFlow v9 export packet: a 20-byte header and flowsets. The header's
// Count is the number of records the test says it holds (collectors do not
// need it).
class V9Builder {
 public:
  explicit V9Builder(uint32_t unixSecs = 1700000000, uint32_t sourceId = 1)
      : unixSecs_(unixSecs), sourceId_(sourceId) {}

  V9Builder& Count(uint16_t n) {
    count_ = n;
    return *this;
  }
  // The header's Sequence Number (packets sent before; 0 unless set).
  V9Builder& Sequence(uint32_t seq) {
    sequence_ = seq;
    return *this;
  }
  // The header's sysUptime in milliseconds (123456 unless set).
  V9Builder& Uptime(uint32_t ms) {
    uptime_ = ms;
    return *this;
  }
  // A flowset with the given id and body; setLen overrides the Length written.
  V9Builder& Set(uint16_t id, std::span<const uint8_t> body, std::optional<uint16_t> setLen = {}) {
    PutUint(sets_, id, 2);
    PutUint(sets_, setLen.value_or(uint16_t(body.size() + 4)), 2);
    sets_.insert(sets_.end(), body.begin(), body.end());
    return *this;
  }
  // A template flowset (id 0) holding the given templates (no enterprise fields).
  V9Builder& Templates(std::initializer_list<Template> templates) {
    Bytes body = TemplateBody(templates);
    return Set(0, body);
  }
  // A data flowset of records written with PutRecord, padded to 4 bytes.
  V9Builder& Records(uint16_t id, std::span<const FlowRecord> records) {
    Bytes body;
    for (const FlowRecord& f : records) PutRecord(body, f);
    while (body.size() % 4 != 0) body.push_back(0);
    return Set(id, body);
  }

  Bytes Build() const {
    Bytes m;
    PutUint(m, 9, 2);
    PutUint(m, count_, 2);
    PutUint(m, uptime_, 4);
    PutUint(m, unixSecs_, 4);
    PutUint(m, sequence_, 4);
    PutUint(m, sourceId_, 4);
    m.insert(m.end(), sets_.begin(), sets_.end());
    return m;
  }

 private:
  uint32_t unixSecs_;
  uint32_t sourceId_;
  uint16_t count_ = 0;
  uint32_t sequence_ = 0;
  uint32_t uptime_ = 123456;
  Bytes sets_;
};

}  // namespace velmora::ipfix::testing
