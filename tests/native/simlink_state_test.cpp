/*
 * Pins the numbers and name strings of the link's result codes, then checks that a snapshot
 * carries over the connected flag and both speeds of the shared link state. The snapshot test
 * writes to the global linkState, so its first expectation holds only while nothing earlier in the
 * process has left connected set. It clears that flag again at its end but leaves the speeds as
 * they are.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/link_state.h"
#include "common/sim_link_result.h"

TEST(SimLinkResult, CodesKeepTheirNumbersAndNames) {
  struct Case { SimLinkResult code; std::uint32_t number; const char* name; };
  const Case cases[] = {
      {SimLinkResult::Ok, 0, "Ok"},
      {SimLinkResult::AlreadyOpen, 1, "AlreadyOpen"},
      {SimLinkResult::NoServerWindow, 2, "NoServerWindow"},
      {SimLinkResult::MessageRegistrationFailed, 3, "MessageRegistrationFailed"},
      {SimLinkResult::AtomFailed, 4, "AtomFailed"},
      {SimLinkResult::MappingFailed, 5, "MappingFailed"},
      {SimLinkResult::ViewFailed, 6, "ViewFailed"},
      {SimLinkResult::ServerVersionRejected, 7, "ServerVersionRejected"},
      {SimLinkResult::SimulatorMismatch, 8, "SimulatorMismatch"},
      {SimLinkResult::NotOpen, 9, "NotOpen"},
      {SimLinkResult::NothingQueued, 10, "NothingQueued"},
      {SimLinkResult::NoReply, 11, "NoReply"},
      {SimLinkResult::SendFailed, 12, "SendFailed"},
      {SimLinkResult::RequestRefused, 13, "RequestRefused"},
      {SimLinkResult::FallbackVersionRejected, 14, "FallbackVersionRejected"},
      {SimLinkResult::QueueFull, 15, "QueueFull"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(c.code), c.number);
    EXPECT_STREQ(simLinkResultName(c.code), c.name);
  }
  // Four bytes match the std::uint32_t of the table, so the casts above lose no bits.
  EXPECT_EQ(sizeof(SimLinkResult), 4u);
}

TEST(LinkSnapshot, CopiesTheCurrentState) {
  EXPECT_FALSE(takeLinkSnapshot().connected);
  linkState.connected.store(true);
  linkState.speed1.store(2100.5);
  linkState.speed2.store(-3.25);
  LinkSnapshot snapshot = takeLinkSnapshot();
  EXPECT_TRUE(snapshot.connected);
  // 2100.5 and -3.25 are exact in binary, so plain equality is enough here.
  EXPECT_EQ(snapshot.speed1, 2100.5);
  EXPECT_EQ(snapshot.speed2, -3.25);
  linkState.connected.store(false);
  EXPECT_FALSE(takeLinkSnapshot().connected);
  EXPECT_EQ(takeLinkSnapshot().speed1, 2100.5);  // speeds hold their last values
}
