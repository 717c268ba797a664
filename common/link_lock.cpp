/*
 * Holds the critical section, unusable until createLinkLock has initialised it.
 */
#include "common/link_lock.h"

CRITICAL_SECTION linkLock;

void createLinkLock() { InitializeCriticalSection(&linkLock); }
