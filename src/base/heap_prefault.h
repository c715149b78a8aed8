// Faulting in heap memory ahead of a burst of small allocations.
#pragma once

#include <cstddef>

namespace velmora {

// Faults in `bytes` of heap memory on the calling thread and frees it again,
// ahead of a burst of small allocations on that thread. jemalloc keeps part
// of the freed pages in the thread's arena for its next allocations (what
// stays unused goes back to the system after its decay time, about 10 s) and
// returns the rest at once; on virtual machines whose host backs guest
// memory only when it is first touched, pages the guest has touched before
// are also far cheaper to fault in again than fresh ones. Does nothing unless
// the process runs on jemalloc with its dirty-page decay on. Gives the bytes
// faulted in (0 when skipped; fewer when memory ran out).
size_t PrefaultHeap(size_t bytes);

}  // namespace velmora
