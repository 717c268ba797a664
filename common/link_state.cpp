/*
 * Holds the link record; snapshots load three fields one by one, without linkResult.
 */
#include "common/link_state.h"

LinkState linkState;

LinkSnapshot takeLinkSnapshot() {
  LinkSnapshot snapshot;
  snapshot.connected = linkState.connected.load();
  snapshot.speed1 = linkState.speed1.load();
  snapshot.speed2 = linkState.speed2.load();
  return snapshot;
}
