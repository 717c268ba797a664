// linkLock: the one lock of the program. It serialises every SimLink call and every write to
// LinkState. Only the link workers take it: a worker may hold it for many seconds while a
// server stalls, so the main thread never does.
#pragma once

#include <windows.h>

extern CRITICAL_SECTION linkLock;

// Creates linkLock; called once by the main thread before any worker starts.
void createLinkLock();
