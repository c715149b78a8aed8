#include "base/heap_prefault.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// jemalloc's control interface; null unless the process runs on jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace velmora {
namespace {

// Blocks well below jemalloc's oversize threshold (8 MiB), whose blocks go
// to a separate arena that gives them back to the system at once.
constexpr size_t kBlock = size_t{2} << 20;

bool keepsFreedPages() {
  if (mallctl == nullptr) return false;
  ssize_t decayMs = 0;
  size_t len = sizeof decayMs;
  if (mallctl("opt.dirty_decay_ms", &decayMs, &len, nullptr, 0) != 0) return false;
  return decayMs != 0;
}

}  // namespace

size_t PrefaultHeap(size_t bytes) {
  if (bytes == 0 || !keepsFreedPages()) return 0;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  size_t done = 0;
  while (done < bytes) {
    auto* p = static_cast<volatile char*>(std::malloc(kBlock));
    if (p == nullptr) break;
    for (size_t off = 0; off < kBlock; off += page) p[off] = 0;
    blocks.push_back(const_cast<char*>(p));
    done += kBlock;
  }
  for (void* p : blocks) std::free(p);
  return done;
}

}  // namespace velmora
