/*
 * Looks up the running executable's import slot for a named function, keeps the pointer found
 * there and puts the replacement in its place until destruction. Other modules' import tables are
 * left alone. Patches on one slot must end in reverse order: a later one has saved the earlier
 * one's replacement and would put it back.
 */
#include "import_patch.h"

#include <windows.h>

#include <cstring>

namespace {

void** findImportSlot(const char* module, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), module) != 0) continue;
    // The loader overwrites FirstThunk with addresses, so names are read from OriginalFirstThunk;
    // entry n of one matches entry n of the other.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal holds a number, not the offset of a name.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

// The table may be read-only once the loader has filled it.
void writeSlot(void** slot, void* value) {
  DWORD previous = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous);
  *slot = value;
  // VirtualProtect fails without somewhere to store the old protection, hence `previous` again.
  VirtualProtect(slot, sizeof *slot, previous, &previous);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
}

}  // namespace

ImportPatch::ImportPatch(const char* module, const char* function, void* replacement) {
  slot_ = findImportSlot(module, function);
  if (slot_ == nullptr) return;
  original_ = *slot_;
  writeSlot(slot_, replacement);
}

ImportPatch::~ImportPatch() {
  if (slot_ != nullptr) writeSlot(slot_, original_);
}
