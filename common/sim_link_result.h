// Result codes of the simulator link client. Every SimLink operation but close() writes one
// through its out-parameter; 0 is success, 1 to 15 name the failure.
#pragma once

#include <cstdint>

enum class SimLinkResult : std::uint32_t {
  Ok = 0,
  AlreadyOpen = 1,
  NoServerWindow = 2,
  MessageRegistrationFailed = 3,
  AtomFailed = 4,
  MappingFailed = 5,
  ViewFailed = 6,
  ServerVersionRejected = 7,
  SimulatorMismatch = 8,
  NotOpen = 9,
  NothingQueued = 10,
  NoReply = 11,
  SendFailed = 12,
  RequestRefused = 13,
  FallbackVersionRejected = 14,
  QueueFull = 15,
};

// The code's name as written above ("QueueFull"), for test and tool output.
const char* simLinkResultName(SimLinkResult result);
