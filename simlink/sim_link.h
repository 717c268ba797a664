// SimLink: the client for the simulator's inter-process server.
//
// The server owns a top-level window and a flat data area addressed by offsets. The client
// finds the window, creates a named 32 KiB shared-memory request block, queues read and write
// records in it and hands it over with one synchronous window message per exchange, then copies
// the answered bytes to the callers' buffers.
//
// One process-wide state, no thread and no lock of its own: callers serialise every operation
// under one lock (linkLock) and must not call it on a thread that owns windows, since open and
// process block for up to many seconds. Every operation but close writes a code to `result`.
// A namespace rather than free functions because MinGW's headers declare ::open and ::close.
#pragma once

#include <cstdint>

#include "common/sim_link_result.h"

namespace SimLink {

// Finds the server, creates the request block and passes the version handshake.
// simulatorKind 0 accepts any simulator; another value must equal the server's.
bool open(std::uint32_t simulatorKind, SimLinkResult& result);

// Queues a read of `size` bytes at the server's `offset` into `destination` (null: read and
// discard). The buffer must stay valid until the next process() has returned.
bool queueRead(std::uint32_t offset, std::uint32_t size, void* destination, SimLinkResult& result);

// Queues a write of a copy of `size` bytes of `data` at the server's `offset`.
bool queueWrite(std::uint32_t offset, std::uint32_t size, const void* data, SimLinkResult& result);

// Sends everything queued in one exchange and delivers the answered reads. The queue is empty
// afterwards, whatever the outcome.
bool process(SimLinkResult& result);

// How many of the requests of the latest process() the server left intact, and were delivered:
// all of them unless it cut the block short (the exchange then still succeeds, and the requests
// behind the cut keep their buffers as they were). 0 before the first process and after one that
// failed. The gauge does not need it: its buffers hold the last values before each exchange.
std::uint32_t answeredRequests();

// Releases what open acquired. Safe in any state.
void close();

// For process exit when a worker may be stuck inside an exchange and close() can't be called
// in order: deletes the request block's global atom now, which would otherwise outlive the
// process (the block itself goes with the process). The only operation that may run beside
// the others, on any thread: the atom is deleted exactly once, by this or by close(), and an
// exchange still in progress can only fail afterwards (the atom no longer names the block).
// From then on open fails with AtomFailed and leaves no atom behind.
void abandonAtExit();

}  // namespace SimLink
