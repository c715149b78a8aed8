/*
 * Turns keyed flows into one contiguous message and back. The writer appends each flow behind a
 * fixed header and rewrites the count in place, so its buffer is a complete message after every
 * Add or Reset. Reading checks the header, bounds the count by the bytes present, then decodes
 * through a cursor that refuses to pass the end. Add and ReadFlowBatch must keep the same field
 * order, as no field carries a tag.
 */
#include "cluster/flow_batch.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velmora::cluster {

namespace {

// Magic, version, side, count and base time: 16 bytes, with the count at offset 4 and the base at
// 8.
constexpr size_t kHeader = 2 + 1 + 1 + 4 + 8;
constexpr size_t kCountAt = 4;
constexpr size_t kMaxKey = 65535;

// Seven bits a byte, lowest first, the top bit meaning that more follow: 300 becomes 0xAC 0x02.
void putVarint(std::vector<uint8_t>& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  b.push_back(uint8_t(v));
}

// Puts the sign in the lowest bit so that small negatives stay short: 0, -1, 1, -2 become 0, 1, 2,
// 3.
uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

void putLE(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t getLE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

uint8_t family(const IpAddr& a) { return !a.IsValid() ? 0 : a.Is4() ? 4 : 6; }

void putAddr(std::vector<uint8_t>& b, const IpAddr& a) {
  if (!a.IsValid()) return;
  b.insert(b.end(), a.data(), a.data() + (a.Is4() ? 4 : 16));
}

// A cursor over a message that fails, rather than reads past the end.
class reader {
 public:
  explicit reader(std::span<const uint8_t> m) : p_(m.data()), end_(m.data() + m.size()) {}
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      // The tenth byte has room for bit 63 alone, so anything above 1, a continuation bit
      // included, is refused.
      if (shift == 63 && b > 1) return false;  // past 64 bits
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool byte(uint8_t& v) {
    if (p_ == end_) return false;
    v = *p_++;
    return true;
  }
  bool bytes(size_t n, const uint8_t*& at) {
    // Compares lengths rather than forming p_ + n, which could point past the buffer.
    if (size_t(end_ - p_) < n) return false;
    at = p_;
    p_ += n;
    return true;
  }
  size_t left() const { return size_t(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool readAddr(reader& r, uint8_t fam, IpAddr& out) {
  const uint8_t* at = nullptr;
  switch (fam) {
    case 0:
      out = IpAddr();
      return true;
    case 4:
      if (!r.bytes(4, at)) return false;
      out = IpAddr::V4(at);
      return true;
    case 6:
      if (!r.bytes(16, at)) return false;
      out = IpAddr::Raw16(at);
      return true;
    default:
      return false;
  }
}

template <class T>
bool narrow(uint64_t v, T& out) {
  if (v > uint64_t(std::numeric_limits<T>::max())) return false;
  out = T(v);
  return true;
}

}  // namespace

FlowBatchWriter::FlowBatchWriter(window::Side side) : side_(side) { Reset(); }

void FlowBatchWriter::Reset() {
  // Also zeroes the count and base time, so a batch without flows still reads as valid.
  buf_.assign(kHeader, 0);
  buf_[0] = 'V';
  buf_[1] = 'F';
  buf_[2] = kFlowBatchVersion;
  buf_[3] = uint8_t(side_);
  count_ = 0;
  base_ = 0;
}

void FlowBatchWriter::Add(int64_t at, std::string_view key, groups::Meta meta,
                          const window::FlowSample& f) {
  // The first flow sets the base, so its own delta is 0 and takes one byte.
  if (count_ == 0) {
    base_ = at;
    putLE(buf_.data() + 8, uint64_t(at), 8);
  }
  // Modulo 2^64, so that any time comes back exactly; flows of one batch
  // arrive close together and take a byte or three.
  putVarint(buf_, zigzag(int64_t(uint64_t(at) - uint64_t(base_))));
  buf_.push_back(uint8_t(uint8_t(meta.kind) | uint8_t(meta.source) << 3));
  key = key.substr(0, kMaxKey);
  putVarint(buf_, key.size());
  buf_.insert(buf_.end(), key.begin(), key.end());
  // An IPv4 source with an IPv6 destination gives 0x64.
  buf_.push_back(uint8_t(family(f.Src) | family(f.Dst) << 4));
  putAddr(buf_, f.Src);
  putAddr(buf_, f.Dst);
  buf_.push_back(uint8_t(f.SPort >> 8));
  buf_.push_back(uint8_t(f.SPort));
  buf_.push_back(uint8_t(f.DPort >> 8));
  buf_.push_back(uint8_t(f.DPort));
  putVarint(buf_, f.Pkts);
  putVarint(buf_, f.Bytes);
  putVarint(buf_, f.SamplingRate);
  putVarint(buf_, f.DurationMs);
  ++count_;
  putLE(buf_.data() + kCountAt, count_, 4);
}

std::span<const uint8_t> FlowBatchWriter::Bytes() { return buf_; }

Result<window::Side> FlowBatchSide(std::span<const uint8_t> msg) {
  // The length test comes first: it makes every header index below valid.
  if (msg.size() < kHeader || msg[0] != 'V' || msg[1] != 'F') {
    return Fail(Error::Wrap("not a flow batch", kBadFlowBatch));
  }
  if (msg[2] != kFlowBatchVersion) {
    return Fail(Wrapf(kBadFlowBatch, "version {} (this reads {})", msg[2], kFlowBatchVersion));
  }
  if (msg[3] > 1) return Fail(Wrapf(kBadFlowBatch, "side {}", msg[3]));
  return window::Side(msg[3]);
}

uint32_t FlowBatchCount(std::span<const uint8_t> msg) {
  // Looks at the header only; the flows behind the count may still fail in ReadFlowBatch.
  if (!FlowBatchSide(msg)) return 0;
  return uint32_t(getLE(msg.data() + kCountAt, 4));
}

Status ReadFlowBatch(std::span<const uint8_t> msg, std::vector<KeyedFlow>& out) {
  out.clear();
  RETURN_IF_ERROR(FlowBatchSide(msg));
  const uint32_t count = uint32_t(getLE(msg.data() + kCountAt, 4));
  const int64_t base = int64_t(getLE(msg.data() + 8, 8));
  reader r(msg.subspan(kHeader));
  // The smallest flow takes 10 bytes: a count beyond that is a lie.
  if (count > r.left() / 10)
    return Fail(Wrapf(kBadFlowBatch, "{} flows in {} bytes", count, msg.size()));
  // Reserved only after the count was bounded, so a false count cannot ask for a huge allocation.
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    KeyedFlow k;
    uint64_t delta = 0, keyLen = 0, pkts = 0, bytes = 0, rate = 0, dur = 0;
    uint8_t meta = 0, fams = 0;
    const uint8_t* key = nullptr;
    const uint8_t* ports = nullptr;
    // Reads in the order Add wrote and stops at the first failure, so key and ports are used below
    // only once they are set. The key length is bounded before it is narrowed to size_t.
    const bool ok = r.varint(delta) && r.byte(meta) && r.varint(keyLen) && keyLen <= kMaxKey &&
                    r.bytes(size_t(keyLen), key) && r.byte(fams) &&
                    readAddr(r, fams & 0x0F, k.Flow.Src) && readAddr(r, fams >> 4, k.Flow.Dst) &&
                    r.bytes(4, ports) && r.varint(pkts) && r.varint(bytes) && r.varint(rate) &&
                    narrow(rate, k.Flow.SamplingRate) && r.varint(dur) &&
                    narrow(dur, k.Flow.DurationMs) && (meta & 7) <= 2 && (meta >> 3) <= 4;
    // Flows decoded earlier stay in out, so its contents count only on success.
    if (!ok) return Fail(Wrapf(kBadFlowBatch, "flow {} of {}", i + 1, count));
    // Unsigned addition wraps and so undoes the writer's wrapped subtraction, even for INT64_MIN
    // against a present-day base.
    k.At = int64_t(uint64_t(base) + uint64_t(unzigzag(delta)));
    // No copy is made: msg must outlive the flows in out.
    k.Key = std::string_view(reinterpret_cast<const char*>(key), size_t(keyLen));
    k.Meta = {groups::Kind(meta & 7), groups::Source(meta >> 3)};
    k.Flow.SPort = uint16_t(ports[0] << 8 | ports[1]);
    k.Flow.DPort = uint16_t(ports[2] << 8 | ports[3]);
    k.Flow.Pkts = pkts;
    k.Flow.Bytes = bytes;
    out.push_back(k);
  }
  if (r.left() != 0) return Fail(Wrapf(kBadFlowBatch, "{} bytes after the last flow", r.left()));
  return {};
}

}  // namespace velmora::cluster
