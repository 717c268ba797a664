// A bound for log lines that strangers can cause (connections, refusals): the first `perSecond`
// lines of each second are written, the rest are held back and counted, and the count is told in
// one line once its second is over. The source's handshake gate and the web gauge's door both
// log through one. No OS: times are milliseconds of one monotonic clock, passed in.
#pragma once

#include <cstdint>

class LineLimit {
 public:
  explicit LineLimit(unsigned perSecond) : perSecond_(perSecond) {}

  // True: write the line. False: it is counted as held back.
  bool allow(std::int64_t nowMs);

  // The lines held back in seconds that are over by nowMs, told once (0: none).
  unsigned takeHeld(std::int64_t nowMs);

 private:
  void roll(std::int64_t nowMs);

  unsigned perSecond_;
  bool started_ = false;
  std::int64_t secondMs_ = 0;  // when the current second began
  unsigned lines_ = 0;         // written in it
  unsigned heldNow_ = 0;       // held back in it
  unsigned heldDone_ = 0;      // held back in seconds that are over, not yet told
};
