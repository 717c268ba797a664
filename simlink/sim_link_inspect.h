// Read-only views of SimLink's state, for tests that check what an operation left behind.
// The gauge itself never includes this.
#pragma once

#include <cstdint>

namespace SimLinkInspect {

bool isOpen();                        // the request block is mapped
std::uint32_t openCounter();          // numbers this process's request blocks
std::uint16_t requestAtom();          // the global atom naming the block, 0 when there is none
bool hasMapping();                    // the block's memory object handle is held
std::uint32_t queuedBytes();          // bytes of records queued since the last exchange
std::uint32_t queuedRequests();       // records queued since the last exchange
std::uint32_t serverVersion();        // as read by the latest open
std::uint32_t simulatorVersion();     // as read by the latest open; the kind once accepted

}  // namespace SimLinkInspect
