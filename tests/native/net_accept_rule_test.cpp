// The one rule for an accept that failed: which errors drop the connection and go on, which end
// the burst, and which pause accepting.
#include "net/accept_rule.h"

#include <gtest/gtest.h>

#include <string>

using Net::AcceptStep;
namespace Error = Net::WinsockError;

TEST(AcceptRule, EveryErrorAcceptCanGiveHasItsStep) {
  const struct {
    int error;
    AcceptStep step;
  } cases[] = {
      // Gone while it waited in the queue: never a reason to stop taking the others. Wine says
      // WSAENOTCONN for a connection reset there.
      {Error::ConnectionReset, AcceptStep::Next},
      {Error::ConnectionAborted, AcceptStep::Next},
      {Error::NotConnected, AcceptStep::Next},
      {Error::Interrupted, AcceptStep::Next},
      {Error::WouldBlock, AcceptStep::Drained},
      {Error::InProgress, AcceptStep::Drained},
      // Out of sockets or memory: the connections wait in the kernel's queue meanwhile.
      {Error::TooManySockets, AcceptStep::Exhausted},
      {Error::NoBuffers, AcceptStep::Exhausted},
      {Error::ProcessLimit, AcceptStep::Exhausted},
      {Error::NoMemory, AcceptStep::Exhausted},
      // The listener itself.
      {Error::NetworkDown, AcceptStep::Failed},
      {Error::NotASocket, AcceptStep::Failed},
      {Error::Invalid, AcceptStep::Failed},
      {Error::NotSupported, AcceptStep::Failed},
      {Error::BadAddress, AcceptStep::Failed},
      {Error::NotInitialised, AcceptStep::Failed},
      {0, AcceptStep::Failed},
      {12345, AcceptStep::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Net::afterAcceptError(c.error), c.step) << "error " << c.error;
    const std::string text = Net::acceptErrorText(c.error);
    EXPECT_FALSE(text.empty()) << "error " << c.error;
    // Every error named here has a text of its own.
    if (c.error != 0 && c.error != 12345) {
      EXPECT_NE(text, "unknown error") << "error " << c.error;
    }
  }
}
