/*
 * Performs a two-speed read against the server's window through a named shared memory block.
 * open() finds the window and sets up the block, exchange() refills it and sends one message per
 * call, and close() returns the object to its unopened state. exchange() depends on a successful
 * open() and reuses that block each time.
 */
#include "bench/floor_exchange.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "little_endian/little_endian.h"
#include "simlink/data_items.h"
#include "simlink/sim_protocol.h"

namespace {

using namespace SimProtocol;
using LittleEndian::write32;

constexpr std::uint32_t ReadRecordSize = ReadHeaderSize + SpeedSize;
constexpr UINT TimeoutMs = 2000;

void writeRead(unsigned char* record, std::uint32_t offset, const void* destination) {
  write32(record + TypeField, ReadType);
  write32(record + OffsetField, offset);
  write32(record + SizeField, SpeedSize);
  // Only the low 32 bits of the address go into the record; exchange() itself copies the answer
  // out of the block.
  write32(record + DestinationField, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination)));
  // Clears the speed left by the previous exchange, since the block is reused.
  std::memset(record + ReadHeaderSize, 0, SpeedSize);
}

}  // namespace

FloorExchange::~FloorExchange() { close(); }

bool FloorExchange::open() {
  close();
  server_ = FindWindowExA(nullptr, nullptr, ServerClass, nullptr);
  if (server_ == nullptr) return false;
  message_ = RegisterWindowMessageA(MessageName);
  // The process id and this counter give each open() its own block name, even with several objects
  // in one process.
  static std::atomic<unsigned> blocks{0};
  char name[64];
  std::snprintf(name, sizeof name, "VekBenchFloor:%lX:%X",
                static_cast<unsigned long>(GetCurrentProcessId()), ++blocks);
  atom_ = GlobalAddAtomA(name);
  mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, BlockSize, name);
  if (mapping_ != nullptr) {
    view_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
  }
  // A null view also covers a failed mapping; close() then frees whichever pieces were made.
  if (message_ == 0 || atom_ == 0 || view_ == nullptr) {
    close();
    return false;
  }
  return true;
}

bool FloorExchange::exchange(double& speed1, double& speed2) {
  if (view_ == nullptr) return false;
  writeRead(view_, Engine1SpeedOffset, &speed1);
  writeRead(view_ + ReadRecordSize, Engine2SpeedOffset, &speed2);
  write32(view_ + 2 * ReadRecordSize, EndType);
  DWORD_PTR answer = 0;
  // Zero means the send failed or timed out after 2000 ms; a delivered message must also be
  // answered with 1.
  if (SendMessageTimeoutA(server_, message_, atom_, 0, SMTO_BLOCK, TimeoutMs, &answer) == 0 ||
      answer != 1) {
    return false;
  }
  std::memcpy(&speed1, view_ + ReadHeaderSize, SpeedSize);
  std::memcpy(&speed2, view_ + ReadRecordSize + ReadHeaderSize, SpeedSize);
  return true;
}

// Resetting each member lets close() run again, as when the destructor follows an explicit call.
void FloorExchange::close() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
  if (atom_ != 0) GlobalDeleteAtom(atom_);
  view_ = nullptr;
  mapping_ = nullptr;
  atom_ = 0;
  server_ = nullptr;
  message_ = 0;
}
