#pragma once
// Freed memory goes back to the system: the allocator otherwise keeps the pages a burst of work
// freed, spread over the heaps of every thread that took part, for the life of the process.

namespace mivra {

// Returns the allocator's free pages to the system; a few milliseconds at most, so it is called
// after a piece of work ends, not in a loop.
void release_free_memory();

// Lets the allocator keep at most two heaps for all threads together instead of one per core: each
// heap holds freed pages and the long-lived blocks of the threads that used it, and the program's
// many mostly idle threads rarely allocate at once. Called at start, before any thread exists.
void limit_allocator_heaps();

}  // namespace mivra
