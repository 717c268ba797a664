/*
 * Reads two 8-byte values from another process's window through a named shared-memory block.
 * open() finds the window and makes the block, whose name a global atom carries; exchange() fills
 * the block, sends the atom and copies the answers out. exchange() returns false until open() has
 * succeeded.
 */
#include "bench/floor_exchange.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "simlink/data_items.h"

namespace {

constexpr DWORD BlockSize = 0x8000;
constexpr std::uint32_t ReadType = 1;
constexpr std::uint32_t ReadRecordSize = 16 + 8;
constexpr UINT TimeoutMs = 2000;

void put32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

void writeRead(unsigned char* record, std::uint32_t offset, const void* destination) {
  put32(record, ReadType);
  put32(record + 4, offset);
  put32(record + 8, 8);
  put32(record + 12, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination)));
  std::memset(record + 16, 0, 8);
}

}  // namespace

FloorExchange::~FloorExchange() { close(); }

bool FloorExchange::open() {
  close();
  server_ = FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr);
  if (server_ == nullptr) return false;
  message_ = RegisterWindowMessageA("FsasmLib:IPC");
  // The counter gives successive opens different names; a repeated name could attach to a mapping
  // still open.
  static std::atomic<unsigned> blocks{0};
  char name[64];
  std::snprintf(name, sizeof name, "VekBenchFloor:%lX:%X",
                static_cast<unsigned long>(GetCurrentProcessId()), ++blocks);
  atom_ = GlobalAddAtomA(name);
  mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, BlockSize, name);
  if (mapping_ != nullptr) {
    view_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
  }
  // A failed mapping also leaves view_ null, so this one test covers both steps.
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
  // Records are 24 bytes, so the second starts at 24 and the marker lies at 48.
  put32(view_ + 2 * ReadRecordSize, 0);  // end marker
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutA(server_, message_, atom_, 0, SMTO_BLOCK, TimeoutMs, &answer) == 0 ||
      answer != 1) {
    return false;
  }
  // Each value follows its record's 16-byte header, at bytes 16 and 40.
  std::memcpy(&speed1, view_ + 16, 8);
  std::memcpy(&speed2, view_ + ReadRecordSize + 16, 8);
  return true;
}

// Clearing the fields lets open() and the destructor call this in any state without releasing
// anything twice.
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
