// How the process's heap treats large blocks.
#pragma once

#include <cstddef>

namespace vesk_core::platform {

// Blocks of at least this size get pages of their own, given back to the system when
// they are freed.
inline constexpr std::size_t kOwnPagesFromBytes = 1024 * 1024;

// Fixes the heap's threshold for such blocks at kOwnPagesFromBytes. Left to itself the
// allocator raises the threshold to the size of each large block freed (up to 32 MiB),
// so that the next large messages stay in the client threads' arenas after they are
// freed, and an idle service keeps what a few large messages once took. False when the
// allocator refused.
bool give_large_blocks_their_own_pages();

}  // namespace vesk_core::platform
