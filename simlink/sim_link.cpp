// SimLink over Win32: window lookup by class, a registered message, a global atom naming a
// page-file-backed memory object, and SendMessageTimeoutA. The records in the block are written
// and delivered by request_block.cpp; this file owns the handles and the exchange.
#include "simlink/sim_link.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "little_endian/little_endian.h"
#include "simlink/data_items.h"
#include "simlink/request_block.h"
#include "simlink/sim_link_inspect.h"
#include "simlink/sim_protocol.h"

namespace {

using namespace SimProtocol;

constexpr int HandshakePasses = 5;
constexpr DWORD HandshakeSleepMs = 100;

constexpr int SendAttempts = 9;
constexpr UINT SendTimeoutMs = 2000;
constexpr DWORD SendRetrySleepMs = 100;

// The module's whole state; zero at program start.
struct SimLinkState {
  HWND serverWindow;
  UINT ipcMessage;
  std::atomic<ATOM> requestAtom;  // atomic: abandonAtExit may take it from another thread
  std::atomic<bool> abandoned;     // set by abandonAtExit; no atom may outlive the process after
  HANDLE mappingHandle;
  std::uint8_t* viewBase;  // the link is open exactly while this is not null
  std::uint8_t* queueEnd;
  RequestBlock::QueuedRequestList queued;
  std::uint32_t serverVersion;
  std::uint32_t simulatorVersion;
  std::uint32_t openCounter;
  std::uint32_t answeredRequests;  // of the latest process(): how many were delivered intact
};

SimLinkState state;

bool fail(SimLinkResult code, SimLinkResult& result) {
  result = code;
  return false;
}

// Closes the half-open link and reports `code`.
bool failAndClose(SimLinkResult code, SimLinkResult& result) {
  result = code;
  SimLink::close();
  return false;
}

}  // namespace

namespace SimLink {

bool open(std::uint32_t simulatorKind, SimLinkResult& result) {
  if (state.viewBase != nullptr) return fail(SimLinkResult::AlreadyOpen, result);
  state.serverVersion = 0;
  state.simulatorVersion = 0;

  bool foundAsFallback = false;
  HWND window = FindWindowExA(nullptr, nullptr, ServerClass, nullptr);
  if (window == nullptr) {
    window = FindWindowExA(nullptr, nullptr, FallbackServerClass, nullptr);
    foundAsFallback = true;
  }
  if (window == nullptr) return fail(SimLinkResult::NoServerWindow, result);
  state.serverWindow = window;

  state.ipcMessage = RegisterWindowMessageA(MessageName);
  if (state.ipcMessage == 0) return fail(SimLinkResult::MessageRegistrationFailed, result);

  ++state.openCounter;
  char blockName[32];
  std::snprintf(blockName, sizeof blockName, BlockNameFormat,
                static_cast<unsigned>(GetCurrentProcessId()), state.openCounter);

  const ATOM atom = GlobalAddAtomA(blockName);
  state.requestAtom = atom;
  // An abandon at exit that ran while the atom was being added found nothing to delete: take
  // the atom back here (exchange: whichever side sees it first deletes it, exactly once).
  if (state.abandoned.load()) {
    const ATOM late = state.requestAtom.exchange(0);
    if (late != 0) GlobalDeleteAtom(late);
  }
  if (state.requestAtom.load() == 0) return failAndClose(SimLinkResult::AtomFailed, result);

  // A name already in use would hand us someone else's object; clear the last error first so a
  // stale ERROR_ALREADY_EXISTS from an earlier call cannot be mistaken for this one's.
  SetLastError(0);
  state.mappingHandle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           RequestBlock::BlockSize, blockName);
  if (state.mappingHandle == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    return failAndClose(SimLinkResult::MappingFailed, result);
  }

  state.viewBase = static_cast<std::uint8_t*>(MapViewOfFile(state.mappingHandle, FILE_MAP_WRITE, 0, 0, 0));
  if (state.viewBase == nullptr) return failAndClose(SimLinkResult::ViewFailed, result);
  state.queueEnd = state.viewBase;
  state.queued.count = 0;

  // The version words arrive little-endian straight into the two 32-bit fields; x86 is too.
  // A failing queue operation or exchange ends the handshake with its own code in `result`.
  for (int pass = 1; pass <= HandshakePasses; ++pass) {
    if (state.serverVersion != 0 && state.simulatorVersion != 0) break;
    bool queued = queueRead(ServerVersionOffset, 4, &state.serverVersion, result) &&
                  queueRead(SimulatorVersionOffset, 4, &state.simulatorVersion, result);
    if (queued && pass == 1) {
      std::uint8_t clientVersion[2];
      LittleEndian::write16(clientVersion, ClientVersion);
      queued = queueWrite(ClientVersionOffset, sizeof clientVersion, clientVersion, result);
    }
    if (!queued || !process(result)) {
      close();
      return false;
    }
    Sleep(HandshakeSleepMs);
  }

  if (state.serverVersion < MinimumServerVersion ||
      (state.simulatorVersion & SimulatorTagMask) != SimulatorTag) {
    return failAndClose(foundAsFallback ? SimLinkResult::FallbackVersionRejected
                                        : SimLinkResult::ServerVersionRejected,
                        result);
  }
  state.simulatorVersion &= ~SimulatorTagMask;
  if (simulatorKind != 0 && simulatorKind != state.simulatorVersion) {
    return failAndClose(SimLinkResult::SimulatorMismatch, result);
  }
  result = SimLinkResult::Ok;
  return true;
}

bool queueRead(std::uint32_t offset, std::uint32_t size, void* destination, SimLinkResult& result) {
  if (state.viewBase == nullptr) return fail(SimLinkResult::NotOpen, result);
  auto position = static_cast<std::uint32_t>(state.queueEnd - state.viewBase);
  if (!RequestBlock::appendRead(state.viewBase, position, state.queued, offset, size, destination)) {
    return fail(SimLinkResult::QueueFull, result);
  }
  state.queueEnd = state.viewBase + position;
  result = SimLinkResult::Ok;
  return true;
}

bool queueWrite(std::uint32_t offset, std::uint32_t size, const void* data, SimLinkResult& result) {
  if (state.viewBase == nullptr) return fail(SimLinkResult::NotOpen, result);
  auto position = static_cast<std::uint32_t>(state.queueEnd - state.viewBase);
  if (!RequestBlock::appendWrite(state.viewBase, position, state.queued, offset, size, data)) {
    return fail(SimLinkResult::QueueFull, result);
  }
  state.queueEnd = state.viewBase + position;
  result = SimLinkResult::Ok;
  return true;
}

bool process(SimLinkResult& result) {
  if (state.viewBase == nullptr) return fail(SimLinkResult::NotOpen, result);
  if (state.queueEnd == state.viewBase) return fail(SimLinkResult::NothingQueued, result);

  RequestBlock::writeEndMarker(state.viewBase, static_cast<std::uint32_t>(state.queueEnd - state.viewBase));
  state.queueEnd = state.viewBase;
  state.answeredRequests = 0;

  DWORD_PTR answer = 0;
  bool answered = false;
  for (int attempt = 0; attempt < SendAttempts && !answered; ++attempt) {
    answered = SendMessageTimeoutA(state.serverWindow, state.ipcMessage, state.requestAtom.load(), 0,
                                   SMTO_BLOCK, SendTimeoutMs, &answer) != 0;
    if (!answered) Sleep(SendRetrySleepMs);
  }
  if (!answered) {
    const DWORD lastError = GetLastError();
    state.queued.count = 0;
    return fail(lastError != 0 ? SimLinkResult::SendFailed : SimLinkResult::NoReply, result);
  }
  if (answer != 1) {
    state.queued.count = 0;
    return fail(SimLinkResult::RequestRefused, result);
  }
  state.answeredRequests = RequestBlock::deliverAnswers(state.viewBase, state.queued);
  state.queued.count = 0;
  result = SimLinkResult::Ok;
  return true;
}

std::uint32_t answeredRequests() { return state.answeredRequests; }

void close() {
  state.serverWindow = nullptr;
  state.ipcMessage = 0;
  const ATOM atom = state.requestAtom.exchange(0);
  if (atom != 0) GlobalDeleteAtom(atom);
  if (state.viewBase != nullptr) {
    UnmapViewOfFile(state.viewBase);
    state.viewBase = nullptr;
  }
  if (state.mappingHandle != nullptr) {
    CloseHandle(state.mappingHandle);
    state.mappingHandle = nullptr;
  }
  state.queued.count = 0;
}

void abandonAtExit() {
  state.abandoned = true;
  const ATOM atom = state.requestAtom.exchange(0);
  if (atom != 0) GlobalDeleteAtom(atom);
}

}  // namespace SimLink

namespace SimLinkInspect {

bool isOpen() { return state.viewBase != nullptr; }
std::uint32_t openCounter() { return state.openCounter; }
std::uint16_t requestAtom() { return state.requestAtom.load(); }
bool hasMapping() { return state.mappingHandle != nullptr; }
std::uint32_t queuedBytes() {
  return state.viewBase == nullptr ? 0 : static_cast<std::uint32_t>(state.queueEnd - state.viewBase);
}
std::uint32_t queuedRequests() { return state.queued.count; }
std::uint32_t serverVersion() { return state.serverVersion; }
std::uint32_t simulatorVersion() { return state.simulatorVersion; }

}  // namespace SimLinkInspect
