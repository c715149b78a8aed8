// prefetchLine: asks for one cache line ahead of its use.
//
// The window's data structures offer prefetch calls for the memory an add or a
// snapshot will touch, so that the cache misses of consecutive flows or keys
// overlap; they all go through this one function. Stateless; safe from any
// thread.
#pragma once

namespace velmora::window::internal {

// Asks for the cache line at p ahead of its use. (g++ 12 drops some
// __builtin_prefetch calls it judges useless, among them the pair-table one;
// a volatile asm stays.)
inline void prefetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace velmora::window::internal
