#include "groups/keyer.h"

#include <charconv>

#include "config/config.h"

namespace velmora::groups {

Result<std::unique_ptr<Keyer>> Keyer::New(int64_t foldLen,
                                          const std::vector<std::string>& customerPrefixes) {
  std::unique_ptr<Keyer> k(new Keyer());
  k->foldLen_ = foldLen;
  for (const std::string& text : customerPrefixes) {
    auto p = Prefix::Parse(text);
    if (!p) return Fail(Wrapf(p.error(), "customer_prefixes: {}", Quote(text)));
    // A prefix written in IPv4-mapped form stays IPv6 and, since addresses
    // are tested in their IPv4 form, never contains one.
    k->customerPrefixes_.push_back(*p);
  }
  k->customer_ = PrefixSet(k->customerPrefixes_);
  return k;
}

Result<std::unique_ptr<Keyer>> NewKeyer(const config::Grouping& grouping) {
  return Keyer::New(grouping.V6FoldLen, grouping.CustomerPrefixes);
}

void Keyer::SetTable(std::shared_ptr<const groups::Table> table) {
  {
    std::lock_guard<std::mutex> lock(tableMu_);
    table_ = std::move(table);
  }
  generation_.fetch_add(1, std::memory_order_release);
}

template <class InCustomerSpaceFn>
Meta Keyer::keyWith(const groups::Table* t, const IpAddr& a, InCustomerSpaceFn inCustomerSpace,
                    char* out, std::string_view* text) const {
  if (t != nullptr) {
    if (const std::string* group = t->Lookup(a)) {
      *text = *group;
      return kEnrichmentMeta;
    }
  }
  if (a.Is6() && foldLen_ >= 0 && foldLen_ <= 128 && inCustomerSpace()) {
    IpAddr masked = V6FromBits(TopBits(a) & LeadingMask(foldLen_));
    size_t n = masked.AppendTo(out);
    out[n++] = '/';
    n = std::to_chars(out + n, out + KeyBuf::kCap, foldLen_).ptr - out;
    *text = std::string_view(out, n);
    return kFoldMeta;
  }
  *text = std::string_view(out, a.AppendTo(out));
  return kSingleMeta;
}

std::pair<groups::Key, Meta> Keyer::Key(const IpAddr& addr) const {
  std::shared_ptr<const groups::Table> t = Table();
  char out[KeyBuf::kCap];
  std::string_view text;
  const IpAddr a = addr.Unmap();
  Meta meta = keyWith(
      t.get(), a, [&] { return customer_.Contains(a); }, out, &text);
  return {groups::Key(text), meta};
}

const groups::Table* Keyer::tableFor(KeyBuf& buf) const {
  uint64_t generation = generation_.load(std::memory_order_acquire);
  if (buf.keyer_ != this || buf.generation_ != generation) {
    buf.table_ = Table();
    buf.keyer_ = this;
    buf.generation_ = generation;
  }
  return buf.table_.get();
}

Meta Keyer::Key(const IpAddr& addr, KeyBuf& buf) const {
  const IpAddr a = addr.Unmap();
  return keyWith(
      tableFor(buf), a, [&] { return customer_.Contains(a); }, buf.text_, &buf.view_);
}

Meta Keyer::Key(const IpAddr& addr, bool inCustomerSpace, KeyBuf& buf) const {
  return keyWith(
      tableFor(buf), addr.Unmap(), [inCustomerSpace] { return inCustomerSpace; }, buf.text_,
      &buf.view_);
}

}  // namespace velmora::groups
