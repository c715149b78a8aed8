/*
 * Turns an address into the text it is counted under, trying a group row first, then IPv6 folding,
 * then the plain address. The table and the folding are replaced whole under one mutex, after
 * which a generation number is raised. Keying with a buffer takes that mutex only when the number
 * has moved or the buffer last served another keyer; keying to a string takes it on each call.
 * Both routes end in keyWith, which holds the order of the steps.
 */
#include "groups/keyer.h"

#include <charconv>

#include "config/config.h"

namespace velmora::groups {

Result<std::shared_ptr<const Folding>> Keyer::buildFolding(
    int64_t foldLen, const std::vector<std::string>& customerPrefixes) {
  auto f = std::make_shared<Folding>();
  f->foldLen = foldLen;
  for (const std::string& text : customerPrefixes) {
    auto p = Prefix::Parse(text);
    if (!p) return Fail(Wrapf(p.error(), "customer_prefixes: {}", Quote(text)));
    // A prefix written in IPv4-mapped form stays IPv6 and, since addresses
    // are tested in their IPv4 form, never contains one.
    f->prefixes.push_back(*p);
  }
  f->set = PrefixSet(f->prefixes);
  return f;
}

Result<std::unique_ptr<Keyer>> Keyer::New(int64_t foldLen,
                                          const std::vector<std::string>& customerPrefixes) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Folding> f, buildFolding(foldLen, customerPrefixes));
  std::unique_ptr<Keyer> k(new Keyer());
  k->folding_ = std::move(f);
  return k;
}

Result<std::unique_ptr<Keyer>> NewKeyer(const config::Grouping& grouping) {
  return Keyer::New(grouping.V6FoldLen, grouping.CustomerPrefixes);
}

Status SetFolding(Keyer& keyer, const config::Grouping& grouping) {
  return keyer.SetFolding(grouping.V6FoldLen, grouping.CustomerPrefixes);
}

void Keyer::SetTable(std::shared_ptr<const groups::Table> table) {
  {
    std::lock_guard<std::mutex> lock(tableMu_);
    // After the swap the parameter holds the old table, so if this was its last reference it is
    // destroyed on return, outside the lock.
    table.swap(table_);
  }
  generation_.fetch_add(1, std::memory_order_release);
}

Status Keyer::SetFolding(int64_t foldLen, const std::vector<std::string>& customerPrefixes) {
  // Parsing runs before the lock is taken, so a bad prefix returns here with the old folding and
  // the generation untouched.
  ASSIGN_OR_RETURN(std::shared_ptr<const Folding> f, buildFolding(foldLen, customerPrefixes));
  {
    std::lock_guard<std::mutex> lock(tableMu_);
    f.swap(folding_);
  }
  generation_.fetch_add(1, std::memory_order_release);
  return {};
}

template <class InCustomerSpaceFn>
Meta Keyer::keyWith(const groups::Table* t, int64_t foldLen, const IpAddr& a,
                    InCustomerSpaceFn inCustomerSpace, char* out, std::string_view* text) {
  if (t != nullptr) {
    if (const std::string* group = t->Lookup(a)) {
      *text = *group;
      return kEnrichmentMeta;
    }
  }
  // The customer space test comes last because it may cost a lookup; IPv4 addresses and fold
  // lengths outside 0 to 128 never reach it.
  if (a.Is6() && foldLen >= 0 && foldLen <= 128 && inCustomerSpace()) {
    IpAddr masked = V6FromBits(TopBits(a) & LeadingMask(foldLen));
    size_t n = masked.AppendTo(out);
    out[n++] = '/';
    n = std::to_chars(out + n, out + KeyBuf::kCap, foldLen).ptr - out;
    *text = std::string_view(out, n);
    return kFoldMeta;
  }
  *text = std::string_view(out, a.AppendTo(out));
  return kSingleMeta;
}

std::pair<groups::Key, Meta> Keyer::Key(const IpAddr& addr) const {
  std::shared_ptr<const groups::Table> t;
  std::shared_ptr<const Folding> f;
  {
    std::lock_guard<std::mutex> lock(tableMu_);
    t = table_;
    f = folding_;
  }
  char out[KeyBuf::kCap];
  std::string_view text;
  const IpAddr a = addr.Unmap();
  Meta meta = keyWith(
      t.get(), f->foldLen, a, [&] { return f->set.Contains(a); }, out, &text);
  return {groups::Key(text), meta};
}

void Keyer::refresh(KeyBuf& buf) const {
  // Writers raise the number after their swap, so it must be read before the copy. A swap landing
  // in between then leaves a newer table under an older number, which costs one more refresh; the
  // other order could mark an old table as current.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  // Every keyer starts at generation 1, so the number alone could not tell two keyers apart.
  if (buf.keyer_ != this || buf.generation_ != generation) {
    std::lock_guard<std::mutex> lock(tableMu_);
    buf.table_ = table_;
    buf.folding_ = folding_;
    buf.keyer_ = this;
    buf.generation_ = generation;
  }
}

Meta Keyer::Key(const IpAddr& addr, KeyBuf& buf) const {
  refresh(buf);
  const IpAddr a = addr.Unmap();
  const Folding& f = *buf.folding_;
  return keyWith(
      buf.table_.get(), f.foldLen, a, [&] { return f.set.Contains(a); }, buf.text_, &buf.view_);
}

Meta Keyer::Key(const IpAddr& addr, bool inCustomerSpace, KeyBuf& buf) const {
  refresh(buf);
  return keyWith(
      buf.table_.get(), buf.folding_->foldLen, addr.Unmap(),
      [inCustomerSpace] { return inCustomerSpace; }, buf.text_, &buf.view_);
}

}  // namespace velmora::groups
