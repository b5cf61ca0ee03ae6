/*
 * Sets the allocator's mmap threshold; mallopt reports success with 1, not 0.
 */
#include "platform/large_allocations.h"

#include <malloc.h>

namespace vesk_core::platform {

bool give_large_blocks_their_own_pages() {
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFromBytes)) == 1;
}

}  // namespace vesk_core::platform
