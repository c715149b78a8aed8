// PortTotals: a value per port (a snapshot's per-port counts), kept sorted by
// port. Up to kInline entries live in the object itself; more take one heap
// block (ports and values side by side), so that the snapshot of a key with
// an ordinary handful of ports allocates nothing.
//
// Built with reserve and add (which sums into a port already present); read
// with at, iteration in port order, size and empty. Adding ports in rising
// order appends; any other order inserts in place, which is meant for small
// totals (tests, a reference model), not for building thousands of entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace velmora::window {

template <class V>
class PortTotals {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  // A client key uses a handful of service ports: six inline keep nearly all
  // of them off the heap, and make the object one cache line for 64-bit
  // values (n, six ports, six values).
  static constexpr uint32_t kInline = 6;

  using value_type = std::pair<uint16_t, V>;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PortTotals::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    Iterator() = default;
    value_type operator*() const { return {t_->ports()[i_], t_->values()[i_]}; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class PortTotals;
    Iterator(const PortTotals* t, size_t i) : t_(t), i_(i) {}
    const PortTotals* t_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;

  PortTotals() = default;
  PortTotals(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const auto& [port, v] : entries) add(port, v);
  }
  PortTotals(const PortTotals& o) {
    reserve(o.size());
    std::memcpy(ports(), o.ports(), o.size() * sizeof(uint16_t));
    std::memcpy(values(), o.values(), o.size() * sizeof(V));
    setSize(o.size());
  }
  PortTotals(PortTotals&& o) noexcept : n_(o.n_), a_(o.a_), b_(o.b_) { o.n_ = 0; }
  PortTotals& operator=(PortTotals o) noexcept {
    std::swap(n_, o.n_);
    std::swap(a_, o.a_);
    std::swap(b_, o.b_);
    return *this;
  }
  ~PortTotals() {
    if (onHeap()) ::operator delete(b_.heap.value);
  }

  size_t size() const { return n_ & ~kHeap; }
  bool empty() const { return size() == 0; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // The value of port, 0 when absent.
  V at(uint16_t port) const {
    const size_t i = find(port);
    return i < size() && ports()[i] == port ? values()[i] : V{0};
  }
  bool contains(uint16_t port) const {
    const size_t i = find(port);
    return i < size() && ports()[i] == port;
  }

  // Room for n entries without another allocation.
  void reserve(size_t n) {
    if (n > capacity()) grow(n);
  }
  // Adds v to port's value; a port not present enters with v (even 0).
  void add(uint16_t port, V v) {
    const size_t n = size();
    size_t i = n;
    if (n != 0 && ports()[n - 1] >= port) {
      i = find(port);
      if (ports()[i] == port) {
        values()[i] += v;
        return;
      }
    }
    if (n == capacity()) grow(std::max<size_t>(2 * n, n + 1));
    uint16_t* p = ports();
    V* vs = values();
    std::memmove(p + i + 1, p + i, (n - i) * sizeof(uint16_t));
    std::memmove(vs + i + 1, vs + i, (n - i) * sizeof(V));
    p[i] = port;
    vs[i] = v;
    setSize(n + 1);
  }

  friend bool operator==(const PortTotals& x, const PortTotals& y) {
    const size_t n = x.size();
    return n == y.size() && std::equal(x.ports(), x.ports() + n, y.ports()) &&
           std::equal(x.values(), x.values() + n, y.values());
  }

 private:
  static constexpr uint32_t kHeap = uint32_t{1} << 31;

  bool onHeap() const { return (n_ & kHeap) != 0; }
  size_t capacity() const { return onHeap() ? a_.cap : kInline; }
  void setSize(size_t n) { n_ = uint32_t(n) | (n_ & kHeap); }
  uint16_t* ports() { return onHeap() ? b_.heap.port : a_.port; }
  const uint16_t* ports() const { return onHeap() ? b_.heap.port : a_.port; }
  V* values() { return onHeap() ? b_.heap.value : b_.value; }
  const V* values() const { return onHeap() ? b_.heap.value : b_.value; }

  // The first position whose port is not below port: counted over the
  // inline entries, a binary search over a heap block.
  size_t find(uint16_t port) const {
    const size_t n = size();
    if (!onHeap()) {
      size_t i = 0;
      for (size_t j = 0; j < n; ++j) i += a_.port[j] < port;
      return i;
    }
    const uint16_t* p = b_.heap.port;
    return size_t(std::lower_bound(p, p + n, port) - p);
  }

  // Moves the entries to a heap block of room for cap (> kInline) entries.
  void grow(size_t cap) {
    const size_t n = size();
    void* block = ::operator new(cap*(sizeof(V) + sizeof(uint16_t)));
    V* vs = static_cast<V*>(block);
    auto* p = reinterpret_cast<uint16_t*>(vs + cap);
    std::memcpy(vs, values(), n * sizeof(V));
    std::memcpy(p, ports(), n * sizeof(uint16_t));
    if (onHeap()) ::operator delete(b_.heap.value);
    // The inline ports and values are copied: their room now holds the
    // block's capacity and addresses.
    a_.cap = uint32_t(cap);
    b_.heap.port = p;
    b_.heap.value = vs;
    n_ = uint32_t(n) | kHeap;
  }

  uint32_t n_ = 0;  // the entry count; kHeap while they live in a heap block
  union A {
    uint16_t port[kInline];
    uint32_t cap;
  } a_{};
  union B {
    V value[kInline];
    struct {
      uint16_t* port;
      V* value;
    } heap;
  } b_{};
};

// A snapshot's distinct counterparts per signature port.
using CountByPort = PortTotals<int64_t>;
// A snapshot's bytes per port.
using BytesByPort = PortTotals<uint64_t>;

}  // namespace velmora::window
