/*
 * Empties a key's cold state for reuse and adds chunks to its pool.
 */
#include "window/key_state.h"

namespace velmora::window::internal {

void Cold::recycle() {
  more = PortCache();
  ports.clear();
  if (buckets.capacity() > kKeepBuckets) {
    // clear() would keep the large allocation; swapping with an empty vector releases it.
    std::vector<Bucket>().swap(buckets);
  } else {
    buckets.clear();
  }
  std::memset(posOfRing, 0xFF, sizeof posOfRing);
  epoch = 0;
  sweptEpoch = 0;
  std::memset(log, 0, sizeof log);
  deadPos = kNoPos;
  roundNeedsDead = false;
}

void ColdPool::addChunk() {
  chunks_.push_back(std::make_unique<Cold[]>(kChunk));
  used_ = 0;
}

}  // namespace velmora::window::internal
