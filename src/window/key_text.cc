/*
 * Stores a key's text in a heap array whose pointer and length are packed into buf_.
 */
#include "window/key_text.h"

namespace velmora::window::internal {

// Overwrites buf_ without freeing, so an earlier heap array must be released first.
void KeyText::assignHeap(std::string_view s) {
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  size_t n = s.size();
  std::memcpy(buf_, &p, sizeof p);
  std::memcpy(buf_ + sizeof p, &n, sizeof n);
  tag_ = kHeap;
}

// Zeroed bytes read back as a null pointer, so a repeat call deletes nothing; tag_ stays
// unchanged.
void KeyText::releaseHeap() {
  char* p;
  std::memcpy(&p, buf_, sizeof p);
  delete[] p;
  std::memset(buf_, 0, sizeof buf_);
}

}  // namespace velmora::window::internal
