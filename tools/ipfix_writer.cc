/*
 * Serializes flows into one export message at a time, writing every field high byte first straight
 * into the caller's buffer. Begin lays down the header with its length or count still zero,
 * AddTemplates and Add append behind it, and Finish fills in what is known only at the end. len_
 * is both write position and state: while it is 0 no message is open, so appending is refused and
 * Finish returns an empty span. The sequence number and the first export time outlive a message,
 * so messages from one writer form a single stream.
 */
#include "ipfix_writer.h"

#include <cstring>

namespace velmora::tools {
namespace {

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}

// (element, length) of the template for one family, in record order.
struct Field {
  uint16_t ie;
  uint16_t len;
};
// The lengths add up to kRecordLenV4: 8+8+1+1+2+4+2+4 = 30. Add writes its fields in this order at
// matching offsets, so a change here needs the same change in Add and in the record length.
constexpr Field kFieldsV4[8] = {{1, 8}, {2, 8}, {4, 1}, {6, 1}, {7, 2}, {8, 4}, {11, 2}, {12, 4}};
constexpr Field kFieldsV6[8] = {{1, 8}, {2, 8},   {4, 1},  {6, 1},
                                {7, 2}, {27, 16}, {11, 2}, {28, 16}};

// Writes 4 + 8 * 4 = 36 bytes and returns the position after them; the caller has already checked
// that they fit.
uint8_t* putTemplate(uint8_t* p, uint16_t id, const Field (&fields)[8]) {
  put16(p, id);
  put16(p + 2, 8);
  p += 4;
  for (const Field& f : fields) {
    put16(p, f.ie);
    put16(p + 2, f.len);
    p += 4;
  }
  return p;
}

}  // namespace

void IpfixWriter::Begin(std::span<uint8_t> buf, uint32_t export_time) {
  buf_ = buf;
  len_ = 0;
  setStart_ = 0;
  setId_ = 0;
  records_ = 0;
  templates_ = 0;
  const bool v9 = format_.version == 9;
  // Returning with len_ still 0 leaves the message unopened, so the calls that follow refuse
  // instead of writing.
  if (buf_.size() < (v9 ? kV9HeaderLen : kMessageHeaderLen)) return;
  uint8_t* p = buf_.data();
  if (v9) {
    // Uptime counts from the first v9 message: a first export at 100 and a later one at 103 give
    // 3000 ms.
    if (!begun_) firstExport_ = export_time;
    put16(p, 9);
    put16(p + 2, 0);                                    // Count, set by Finish
    put32(p + 4, (export_time - firstExport_) * 1000);  // system uptime (ms)
    put32(p + 8, export_time);
    put32(p + 12, sequence_);
    put32(p + 16, domain_);
    len_ = kV9HeaderLen;
  } else {
    put16(p, 10);
    put16(p + 2, 0);  // set by Finish
    put32(p + 4, export_time);
    put32(p + 8, sequence_);
    put32(p + 12, domain_);
    len_ = kMessageHeaderLen;
  }
  begun_ = true;
}

bool IpfixWriter::AddTemplates() {
  const bool v9 = format_.version == 9;
  const bool sampled = format_.samplingRate > 1;
  // The whole size is checked before the first write, so a refusal leaves the message as it was.
  // With sampling it is 76 + 38 = 114 bytes for IPFIX.
  const size_t need = kTemplateSetLen + (sampled ? SamplingSetsLen(format_.version) : 0);
  if (len_ == 0 || len_ + need > buf_.size()) return false;
  // An open data set must get its length before other sets follow it; the next Add then starts a
  // new set.
  closeSet();
  uint8_t* p = buf_.data() + len_;
  put16(p, v9 ? 0 : 2);
  put16(p + 2, uint16_t(kTemplateSetLen));
  p = putTemplate(p + 4, kTemplateIdV4, kFieldsV4);
  p = putTemplate(p, kTemplateIdV6, kFieldsV6);
  templates_ += 2;
  if (sampled) {
    // IPFIX: options template with scope observationDomainId (149), then
    // samplingPacketInterval (305) and samplingPacketSpace (306): one packet
    // in every rate. v9: scope System (1), then SAMPLING_INTERVAL (34).
    const Field ipfixFields[] = {{149, 4}, {305, 4}, {306, 4}};
    const Field v9Fields[] = {{1, 4}, {34, 4}};
    const std::span<const Field> fields = v9 ? std::span<const Field>(v9Fields) : ipfixFields;
    const size_t templateLen = kSetHeaderLen + 6 + 4 * fields.size();
    put16(p, v9 ? 1 : 3);
    put16(p + 2, uint16_t(templateLen));
    put16(p + 4, kTemplateIdSampling);
    if (v9) {
      put16(p + 6, 4);  // scope length in bytes
      put16(p + 8, 4);  // option length in bytes
    } else {
      put16(p + 6, uint16_t(fields.size()));  // field count
      put16(p + 8, 1);                        // scope field count
    }
    uint8_t* f = p + 10;
    for (const Field& field : fields) {
      put16(f, field.ie);
      put16(f + 2, field.len);
      f += 4;
    }
    p += templateLen;
    put16(p, kTemplateIdSampling);
    put16(p + 2, uint16_t(kSetHeaderLen + 4 * fields.size()));
    put32(p + 4, v9 ? 0 : domain_);  // the scope: the system, or the domain
    if (v9) {
      put32(p + 8, format_.samplingRate);
    } else {
      put32(p + 8, 1);
      // A rate of 100 goes out as 1 packet taken and 99 skipped.
      put32(p + 12, format_.samplingRate - 1);
    }
    templates_ += 2;
  }
  len_ += need;
  return true;
}

bool IpfixWriter::Add(const FlowSpec& f) {
  if (len_ == 0) return false;
  bool v6;
  if (f.Src.Is4() && f.Dst.Is4()) {
    v6 = false;
  } else if (f.Src.Is6() && f.Dst.Is6()) {
    v6 = true;
  } else {
    return false;
  }
  uint16_t id = v6 ? kTemplateIdV6 : kTemplateIdV4;
  size_t rec = v6 ? kRecordLenV6 : kRecordLenV4;
  // Only a record that opens a set pays for the set header: the first IPv4 record takes 34 bytes,
  // the next 30.
  size_t need = rec + (setId_ == id ? 0 : kSetHeaderLen);
  if (len_ + need > buf_.size() || len_ + need > kMaxMessageLen) return false;
  if (setId_ != id) {
    closeSet();
    setStart_ = len_;
    setId_ = id;
    put16(buf_.data() + len_, id);
    len_ += kSetHeaderLen;
  }
  uint8_t* p = buf_.data() + len_;
  size_t alen = v6 ? 16 : 4;
  put64(p, f.Bytes);
  put64(p + 8, f.Pkts);
  p[16] = f.Proto;
  p[17] = f.TCPFlags;
  put16(p + 18, f.SPort);
  std::memcpy(p + 20, f.Src.data(), alen);
  p += 20 + alen;
  put16(p, f.DPort);
  std::memcpy(p + 2, f.Dst.data(), alen);
  len_ += rec;
  ++records_;
  return true;
}

void IpfixWriter::closeSet() {
  if (setId_ == 0) return;
  // The length includes the set's own header, so one IPv4 record gives 4 + 30 = 34.
  put16(buf_.data() + setStart_ + 2, uint16_t(len_ - setStart_));
  setId_ = 0;
  setStart_ = 0;
}

std::span<const uint8_t> IpfixWriter::Finish() {
  if (len_ == 0) return {};
  closeSet();
  if (format_.version == 9) {
    put16(buf_.data() + 2, uint16_t(records_ + templates_));
    sequence_ += 1;
  } else {
    put16(buf_.data() + 2, uint16_t(len_));
    sequence_ += uint32_t(records_);
  }
  std::span<const uint8_t> out(buf_.data(), len_);
  // A second Finish now returns an empty span, and Add refuses until the next Begin.
  len_ = 0;
  records_ = 0;
  return out;
}

}  // namespace velmora::tools
