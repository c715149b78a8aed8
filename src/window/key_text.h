// KeyText: a key's text as the key table stores it, and the key's hash.
//
// A key of up to 23 bytes (every IPv4 key and the usual IPv6 fold keys) is
// held inline, zero-padded, with its length in the last byte, so that finding
// a key reads one place and compares three words against the Image of the
// text looked for. A longer key is held on the heap. keyHash gives the 32-bit
// hash the key index files a key under.
//
// A KeyText belongs to the key state it is part of (the key table's); an
// Image to the queued flow or look-up that made it. No shared state; used on
// the key table's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <absl/hash/hash.h>

namespace velmora::window::internal {

class KeyText {
 public:
  KeyText() = default;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  KeyText(KeyText&& o) noexcept {
    std::memcpy(buf_, o.buf_, sizeof buf_);
    tag_ = o.tag_;
    o.tag_ = 0;
  }
  KeyText& operator=(KeyText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(buf_, o.buf_, sizeof buf_);
      tag_ = o.tag_;
      o.tag_ = 0;
    }
    return *this;
  }
  ~KeyText() { release(); }

  static constexpr size_t kInline = 23;

  // The 24 bytes of an inline key: the text zero-padded to 23 bytes, then
  // its length. Equal texts of up to kInline bytes have equal images.
  struct Image {
    uint64_t w[3];
    static bool fits(std::string_view s) { return s.size() <= kInline; }
    explicit Image(std::string_view s) {
      char b[24] = {};
      if (!s.empty() && s.size() <= kInline) std::memcpy(b, s.data(), s.size());
      b[23] = char(s.size() <= kInline ? s.size() : kHeap);
      std::memcpy(w, b, 24);
    }
    // False for a key too long for an image.
    bool inlined() const { return reinterpret_cast<const uint8_t*>(w)[23] != kHeap; }
    // The text of an inlined image.
    std::string_view text() const {
      return {reinterpret_cast<const char*>(w), size_t(reinterpret_cast<const uint8_t*>(w)[23])};
    }
  };

  // True when this text is the one of image (inline keys) or s (longer ones).
  bool matches(const Image& image, std::string_view s) const {
    if (tag_ != kHeap) {
      uint64_t w[3];
      std::memcpy(w, this, 24);
      return ((w[0] ^ image.w[0]) | (w[1] ^ image.w[1]) | (w[2] ^ image.w[2])) == 0;
    }
    return s.size() > kInline && view() == s;
  }

  void assign(std::string_view s) {
    release();
    std::memset(buf_, 0, sizeof buf_);
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
      tag_ = uint8_t(s.size());
      return;
    }
    assignHeap(s);
  }
  std::string_view view() const {
    if (tag_ != kHeap) return {buf_, tag_};
    char* p;
    size_t n;
    std::memcpy(&p, buf_, sizeof p);
    std::memcpy(&n, buf_ + sizeof p, sizeof n);
    return {p, n};
  }

 private:
  static constexpr uint8_t kHeap = 0xFF;
  // Copies a text longer than kInline to the heap.
  void assignHeap(std::string_view s);
  void release() {
    if (tag_ == kHeap) releaseHeap();
    tag_ = 0;
  }
  void releaseHeap();

  char buf_[kInline] = {};
  uint8_t tag_ = 0;  // the length, or kHeap: pointer and length in buf_
};
static_assert(sizeof(KeyText) == 24);

// The 32-bit hash of a key: over its image when short, by absl otherwise.
inline uint32_t keyHash(const KeyText::Image& image, std::string_view key) {
  uint64_t h;
  if (KeyText::Image::fits(key)) {
    h = (image.w[0] ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= (image.w[1] + (h >> 29)) * 0x94D049BB133111EBull;
    h ^= (image.w[2] + (h >> 31)) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
  } else {
    h = absl::Hash<absl::string_view>()(absl::string_view(key.data(), key.size()));
  }
  return uint32_t(h ^ (h >> 32));
}

}  // namespace velmora::window::internal
