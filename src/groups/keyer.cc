#include "groups/keyer.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "config/config.h"

namespace velmora::groups {

namespace {

using u128 = unsigned __int128;

u128 topBits(const IpAddr& a) {
  if (a.Is4()) return u128(a.V4Value()) << 96;
  uint64_t hi, lo;
  std::memcpy(&hi, a.bytes16().data(), 8);
  std::memcpy(&lo, a.bytes16().data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return u128(hi) << 64 | lo;
}

u128 maskOf(int64_t len) { return len <= 0 ? u128(0) : ~u128(0) << (128 - len); }

IpAddr fromBits6(u128 x) {
  uint64_t hi = uint64_t(x >> 64), lo = uint64_t(x);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  uint8_t b[16];
  std::memcpy(b, &hi, 8);
  std::memcpy(b + 8, &lo, 8);
  return IpAddr::Raw16(b);
}

}  // namespace

Result<std::unique_ptr<Keyer>> Keyer::New(int64_t foldLen,
                                          const std::vector<std::string>& customerPrefixes) {
  std::unique_ptr<Keyer> k(new Keyer());
  k->foldLen_ = foldLen;
  for (const std::string& text : customerPrefixes) {
    auto p = Prefix::Parse(text);
    if (!p) return Fail(Wrapf(p.error(), "customer_prefixes: {}", Quote(text)));
    // An address of the other family never matches: is4 is compared first.
    // A prefix written in IPv4-mapped form stays IPv6 and, since addresses
    // are tested in their IPv4 form, never contains one.
    int width = p->addr().BitLen();
    u128 mask = maskOf(p->bits()) & maskOf(width);
    k->customer_.push_back({topBits(p->addr()) & mask, mask, p->addr().Is4()});
  }
  return k;
}

Result<std::unique_ptr<Keyer>> NewKeyer(const config::Grouping& grouping) {
  return Keyer::New(grouping.V6FoldLen, grouping.CustomerPrefixes);
}

bool Keyer::InCustomerSpace(const IpAddr& addr) const {
  const IpAddr a = addr.Unmap();
  if (!a.IsValid()) return false;
  const bool is4 = a.Is4();
  const u128 x = topBits(a);
  for (const CustomerPrefix& p : customer_) {
    if (p.is4 == is4 && (x & p.mask) == p.bits) return true;
  }
  return false;
}

void Keyer::SetTable(std::shared_ptr<const groups::Table> table) {
  {
    std::lock_guard<std::mutex> lock(tableMu_);
    table_ = std::move(table);
  }
  generation_.fetch_add(1, std::memory_order_release);
}

Meta Keyer::keyWith(const groups::Table* t, const IpAddr& a, char* out,
                    std::string_view* text) const {
  if (t != nullptr) {
    if (const std::string* group = t->Lookup(a)) {
      *text = *group;
      return kEnrichmentMeta;
    }
  }
  if (a.Is6() && foldLen_ >= 0 && foldLen_ <= 128) {
    // InCustomerSpace for an IPv6 address, with its bits computed once.
    const u128 x = topBits(a);
    for (const CustomerPrefix& p : customer_) {
      if (p.is4 || (x & p.mask) != p.bits) continue;
      IpAddr masked = fromBits6(x & maskOf(foldLen_));
      size_t n = masked.AppendTo(out);
      out[n++] = '/';
      n = std::to_chars(out + n, out + KeyBuf::kCap, foldLen_).ptr - out;
      *text = std::string_view(out, n);
      return kFoldMeta;
    }
  }
  *text = std::string_view(out, a.AppendTo(out));
  return kSingleMeta;
}

std::pair<groups::Key, Meta> Keyer::Key(const IpAddr& addr) const {
  std::shared_ptr<const groups::Table> t = Table();
  char out[KeyBuf::kCap];
  std::string_view text;
  Meta meta = keyWith(t.get(), addr.Unmap(), out, &text);
  return {groups::Key(text), meta};
}

Meta Keyer::Key(const IpAddr& addr, KeyBuf& buf) const {
  uint64_t generation = generation_.load(std::memory_order_acquire);
  if (buf.keyer_ != this || buf.generation_ != generation) {
    buf.table_ = Table();
    buf.keyer_ = this;
    buf.generation_ = generation;
  }
  return keyWith(buf.table_.get(), addr.Unmap(), buf.text_, &buf.view_);
}

}  // namespace velmora::groups
