#pragma once

namespace tvl::platform {

// Returns the heap's free pages to the system. After a burst of short-lived allocations (a long
// list written out, thousands of records changed at once) the allocator would otherwise keep them
// for good, spread over the arenas of threads that have ended.
void give_back_free_memory();

}  // namespace tvl::platform
