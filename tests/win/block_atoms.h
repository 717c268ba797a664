// The global atoms that name this process's request blocks, as the tests see them.
#pragma once

#include <cstdint>
#include <string>

// "FsasmLib:IPC:<this process's id>:<counter>", the name the client gives its block.
std::string blockName(std::uint32_t counter);

// Registers a test environment that, before the first test, deletes every atom carrying one of
// this process's future block names. Under Wine process ids come round again soon, and the
// global atom table outlives every program of a test run: an earlier process with the same id
// that ended with its link open left exactly these names behind, and a test that checks a name
// is gone would then see the dead process's atom.
void forgetStaleBlockAtomsBeforeTheTests();
