#include "net/accept_rule.h"

namespace Net {

AcceptStep afterAcceptError(int error) {
  switch (error) {
    case WinsockError::ConnectionReset:
    case WinsockError::ConnectionAborted:
    case WinsockError::NotConnected:
    case WinsockError::Interrupted:
      return AcceptStep::Next;
    case WinsockError::WouldBlock:
    case WinsockError::InProgress:
      return AcceptStep::Drained;
    case WinsockError::TooManySockets:
    case WinsockError::NoBuffers:
    case WinsockError::ProcessLimit:
    case WinsockError::NoMemory:
      return AcceptStep::Exhausted;
    default:
      return AcceptStep::Failed;
  }
}

const char* acceptErrorText(int error) {
  switch (error) {
    case WinsockError::ConnectionReset: return "reset in the queue";
    case WinsockError::ConnectionAborted: return "aborted in the queue";
    case WinsockError::NotConnected: return "gone from the queue";
    case WinsockError::Interrupted: return "interrupted";
    case WinsockError::WouldBlock: return "none waiting";
    case WinsockError::InProgress: return "another call in progress";
    case WinsockError::TooManySockets: return "out of sockets";
    case WinsockError::NoBuffers: return "out of buffer space";
    case WinsockError::ProcessLimit: return "too many processes use Winsock";
    case WinsockError::NoMemory: return "out of memory";
    case WinsockError::NetworkDown: return "the network is down";
    case WinsockError::NotASocket: return "not a socket";
    case WinsockError::Invalid: return "not listening";
    case WinsockError::NotSupported: return "not supported";
    case WinsockError::BadAddress: return "bad address buffer";
    case WinsockError::NotInitialised: return "Winsock not started";
    default: return "unknown error";
  }
}

}  // namespace Net
