// How the process's allocator keeps what its threads free, for a process that serves
// each connection on a thread of its own.
#pragma once

namespace kiv::sys {

// From here on, threads share a few of the allocator's arenas. By default each new
// thread soon gets an arena of its own, and what a thread frees stays resident in
// its arena for that thread's later blocks: a connection's thread that built a frame
// of some megabytes and then waits, or ends, would leave those megabytes resident,
// once for every such connection. In shared arenas what one connection frees serves
// the next. It holds only when called before the process has many threads (the
// allocator fixes its count of arenas once it has made eight), so serving calls it
// before it starts the first connection's thread.
void share_allocator_arenas();

}  // namespace kiv::sys
