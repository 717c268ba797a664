// Replaces one imported function for this program while the object lives, by rewriting its
// slot in the program's import address table. Code linked into the program (the link client
// among it) calls imports through those slots, so a test can count its calls to Sleep or make
// SendMessageTimeoutA fail in a known way, without a second implementation of either.
#pragma once

class ImportPatch {
 public:
  // `module` and `function` as the import table names them ("KERNEL32.dll", "Sleep").
  ImportPatch(const char* module, const char* function, void* replacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  bool installed() const { return slot_ != nullptr; }
  // The function the slot held before, to pass calls on to.
  void* original() const { return original_; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};
