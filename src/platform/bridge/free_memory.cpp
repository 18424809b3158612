/*
 * Asks glibc's allocator to release free heap pages; elsewhere it does nothing.
 */
#include "platform/bridge/free_memory.hpp"

#include <malloc.h>

namespace tvl::platform::bridge {

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tvl::platform::bridge
