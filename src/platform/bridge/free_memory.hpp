#pragma once

namespace tvl::platform::bridge {

// Hands the heap's free pages back to the system. The allocator keeps them otherwise, and what a
// long list's reply or a stalled reader's backlog freed would stay with the program for good.
void give_back_free_memory();

}  // namespace tvl::platform::bridge
