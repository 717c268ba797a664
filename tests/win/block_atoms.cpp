#include "block_atoms.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace {

// Far beyond the opens of any one test program.
constexpr std::uint32_t CountersCleared = 64;

class ForgetStaleBlockAtoms : public ::testing::Environment {
 public:
  void SetUp() override {
    for (std::uint32_t counter = 1; counter <= CountersCleared; ++counter) {
      const std::string name = blockName(counter);
      // Each add of a name raises its count; delete until it is gone.
      for (ATOM atom = GlobalFindAtomA(name.c_str()); atom != 0; atom = GlobalFindAtomA(name.c_str())) {
        GlobalDeleteAtom(atom);
      }
    }
  }
};

}  // namespace

std::string blockName(std::uint32_t counter) {
  char name[32];
  std::snprintf(name, sizeof name, "FsasmLib:IPC:%X:%X", static_cast<unsigned>(GetCurrentProcessId()), counter);
  return name;
}

void forgetStaleBlockAtomsBeforeTheTests() { ::testing::AddGlobalTestEnvironment(new ForgetStaleBlockAtoms); }
