// What an accept's failure means, in one rule for every listener here (the mirror's source and
// the web gauge's door): a connection that was reset or aborted while it waited in the queue is
// dropped and the next one taken at once; an empty queue ends the burst; running out of sockets
// or memory pauses accepting for a moment (the connections wait in the kernel's queue meanwhile);
// a listener that fails otherwise is logged and retried after the same pause, so that it can't
// spin its loop. Taking at most AcceptBurst connections a turn keeps a storm from starving what
// else the loop serves.
//
// Needs no operating system: the error numbers are Winsock's, written here so that the rule is
// unit tested natively (net_socket.cpp checks them against the system's headers).
#pragma once

namespace Net {

namespace WinsockError {
constexpr int Interrupted = 10004;      // WSAEINTR
constexpr int BadAddress = 10014;       // WSAEFAULT
constexpr int Invalid = 10022;          // WSAEINVAL: the socket does not listen
constexpr int TooManySockets = 10024;   // WSAEMFILE
constexpr int WouldBlock = 10035;       // WSAEWOULDBLOCK
constexpr int InProgress = 10036;       // WSAEINPROGRESS
constexpr int NotASocket = 10038;       // WSAENOTSOCK
constexpr int NotSupported = 10045;     // WSAEOPNOTSUPP
constexpr int NetworkDown = 10050;      // WSAENETDOWN
constexpr int ConnectionAborted = 10053;  // WSAECONNABORTED
constexpr int ConnectionReset = 10054;  // WSAECONNRESET
constexpr int NoBuffers = 10055;        // WSAENOBUFS
constexpr int NotConnected = 10057;     // WSAENOTCONN: Wine's answer for a connection reset in the queue
constexpr int ProcessLimit = 10067;     // WSAEPROCLIM
constexpr int NotInitialised = 10093;   // WSANOTINITIALISED
constexpr int NoMemory = 8;             // WSA_NOT_ENOUGH_MEMORY
}  // namespace WinsockError

enum class AcceptStep {
  Next,       // that connection is gone: take the next one at once
  Drained,    // the queue is empty: the burst ends
  Exhausted,  // no socket or memory for it: pause accepting for AcceptPauseMs
  Failed,     // the listener itself failed: log it, pause for AcceptPauseMs
};

// Connections taken from a listener's queue in one turn of its loop.
constexpr unsigned AcceptBurst = 64;
// How long accepting pauses after Exhausted or Failed.
constexpr unsigned AcceptPauseMs = 10;

// The step after an accept that failed with `error` (WSAGetLastError()).
AcceptStep afterAcceptError(int error);

// "reset", "out of sockets", ... for a log line about that failure.
const char* acceptErrorText(int error);

}  // namespace Net
