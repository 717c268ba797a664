/*
 * Turns a result code into a string literal, which lives as long as the program and needs no
 * freeing.
 */
#include "common/sim_link_result.h"

const char* simLinkResultName(SimLinkResult result) {
  // With no default label, compilers that check enum switches can warn when a new code has no
  // case.
  switch (result) {
    case SimLinkResult::Ok: return "Ok";
    case SimLinkResult::AlreadyOpen: return "AlreadyOpen";
    case SimLinkResult::NoServerWindow: return "NoServerWindow";
    case SimLinkResult::MessageRegistrationFailed: return "MessageRegistrationFailed";
    case SimLinkResult::AtomFailed: return "AtomFailed";
    case SimLinkResult::MappingFailed: return "MappingFailed";
    case SimLinkResult::ViewFailed: return "ViewFailed";
    case SimLinkResult::ServerVersionRejected: return "ServerVersionRejected";
    case SimLinkResult::SimulatorMismatch: return "SimulatorMismatch";
    case SimLinkResult::NotOpen: return "NotOpen";
    case SimLinkResult::NothingQueued: return "NothingQueued";
    case SimLinkResult::NoReply: return "NoReply";
    case SimLinkResult::SendFailed: return "SendFailed";
    case SimLinkResult::RequestRefused: return "RequestRefused";
    case SimLinkResult::FallbackVersionRejected: return "FallbackVersionRejected";
    case SimLinkResult::QueueFull: return "QueueFull";
  }
  // Reached when the value matches no enumerator, such as 16 cast to SimLinkResult, so callers
  // still get text.
  return "Unknown";
}
