#pragma once
// Freed memory goes back to the system: the allocator otherwise keeps the pages a burst of work
// freed, spread over the heaps of every thread that took part, for the life of the process.

namespace mivra {

// Returns the allocator's free pages to the system; a few milliseconds at most, so it is called
// after a piece of work ends, not in a loop.
void release_free_memory();

}  // namespace mivra
