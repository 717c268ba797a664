// Secrets on Windows: random bytes from the system's CNG generator, and the files secrets live
// in (the mirror's key file, the web gauge's token file). Reading is bounded; writing makes a
// new file only, readable by the current user (and SYSTEM and the Administrators) alone, flushed
// to disk, and removes it again if any of that fails. Every copy of a secret's bytes that these
// functions make is wiped before they return, but the result. The rules for the files' text are
// secret.h's. Needs Windows 7 or later (the system-preferred random generator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "secret/secret.h"

namespace Secret {

// Fresh random bytes from the system's preferred generator; false when it gives none.
bool randomBytes(std::uint8_t* bytes, std::size_t size);

// Reads the key file at `path`, at most MaxFileSize + 1 bytes of it (a larger file is refused,
// not read whole), into `key` by keyFromFileText's rules; `key` is zeros unless the result is
// Key. Otherwise `error` says why, the path in it (and keygenHelps tells whether to add
// KeygenHint).
KeyFile readKeyFile(const std::string& path, std::uint8_t (&key)[KeyBytes], std::string& error);

enum class HexFile {
  Read,      // `bytes` holds the secret
  CantOpen,  // no such file, or not one this process may open
  CantRead,  // opened, but reading it failed
  NotHex,    // not a secret file of `size` bytes (bytesFromFileText), or larger than MaxFileSize
};

// Reads a secret file of `size` bytes (as writeNewFile makes them) into `bytes`, which is left
// as it was unless the result is Read.
HexFile readHexFile(const std::string& path, std::uint8_t* bytes, std::size_t size);

enum class NewFile {
  Written,     // the file is new, holds fileText(bytes) and is flushed to disk
  Exists,      // a file of that name exists already; it is left as it was
  CantCreate,  // no file made (a missing folder, no access, no owner-only access to give it, ...)
  CantWrite,   // made, but writing or flushing it failed; it is removed again
};

// Writes `size` secret bytes as a new secret file at `path`, never over an existing one. The file
// gets a protected access list of its own (nothing inherited from its folder) that grants full
// access to the current user, SYSTEM and the Administrators, and nothing to anyone else.
// `systemError` is the failing call's error code (0 when the result is Written, and after a
// write that reported success but wrote short).
NewFile writeNewFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                     unsigned long& systemError);

enum class Token {
  Read,        // the file's token
  Made,        // a new one, kept in a new file
  MadeNotKept, // a new one, that no new file could keep (it serves this run only)
  NotHex,      // the file holds no token of `size` bytes (readHexFile's NotHex): nothing made
  CantRead,    // the file is there but can't be read: nothing made
  NoRandom,    // no file, and no random bytes for a new one
};

// A token of `size` bytes that lasts from run to run: the one kept in the file at `path`, or,
// when there is none, a new one from randomBytes kept there in a new file (writeNewFile: another
// run may have made one meanwhile, and it wins). An empty `path` keeps nothing (MadeNotKept).
// `bytes` holds the token when the result is Read, Made or MadeNotKept; the caller wipes it.
Token readOrMakeToken(const std::string& path, std::uint8_t* bytes, std::size_t size);

}  // namespace Secret
