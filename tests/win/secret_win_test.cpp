// The secret unit's Win32 part under Wine: random bytes; a new secret file written and read
// back, readable by its owner alone (its access list read back from the file), refused over an
// existing file (which stays as it was), not made in a missing folder, and removed again when
// writing or flushing it fails; key files and secret files read within their bounds, and a
// failed read not taken for a file's text; and no copy of a secret given back to the heap
// unwiped.
//
// A write, flush or read that fails can't be provoked honestly here (no small disk to fill, a
// file-size limit on the process would stop the test's own output too, and Wine reads a region
// that another handle locked), so those failures are injected at the program's imports of
// WriteFile, FlushFileBuffers and ReadFile (import_patch.h); the files are real.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "import_patch.h"
#include "secret/secret_win.h"

// Every block this program frees comes through here; while a watch is armed (FreedWatch below),
// each is searched for the watched text first. Blocks carry their size in front.
namespace {

constexpr std::size_t BlockHeader = 16;  // keeps the blocks as aligned as malloc's
char watched[128];
std::size_t watchedSize = 0;
int freedBlocks = 0;
int freedHolding = 0;

bool holds(const char* block, std::size_t size) {
  for (std::size_t at = 0; at + watchedSize <= size; ++at) {
    if (std::memcmp(block + at, watched, watchedSize) == 0) return true;
  }
  return false;
}

void release(void* data) {
  if (data == nullptr) return;
  char* block = static_cast<char*>(data) - BlockHeader;
  if (watchedSize != 0) {
    ++freedBlocks;
    if (holds(static_cast<const char*>(data), *reinterpret_cast<std::size_t*>(block))) ++freedHolding;
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + BlockHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  return static_cast<char*>(block) + BlockHeader;
}

void operator delete(void* data) noexcept { release(data); }
void operator delete(void* data, std::size_t) noexcept { release(data); }

namespace {

// While it lives, counts the blocks freed that hold `text`.
class FreedWatch {
 public:
  explicit FreedWatch(const std::string& text) {
    std::memcpy(watched, text.data(), text.size());
    freedBlocks = freedHolding = 0;
    watchedSize = text.size();
  }
  ~FreedWatch() { watchedSize = 0; }
  int blocks() const { return freedBlocks; }
  int holding() const { return freedHolding; }
  void reset() { freedBlocks = freedHolding = 0; }
};

// A secret of keygen's size, different in every byte.
struct KeyBytes {
  std::uint8_t bytes[Secret::KeygenBytes];
  KeyBytes() {
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(0xC3 ^ (i * 29));
  }
};

// A scratch folder of the test's own, removed with what is in it.
class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    folder_ = std::string(temp) + "vek-secret-" + std::to_string(GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Wine reuses process ids: a run that stopped half-way may have left this folder behind.
    TearDown();
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
  }
  void TearDown() override {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder_ + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((folder_ + "\\" + found.cFileName).c_str());
      } while (FindNextFileA(find, &found));
      FindClose(find);
    }
    RemoveDirectoryA(folder_.c_str());
  }

  std::string path(const char* name) const { return folder_ + "\\" + name; }

  static bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  static std::string contents(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(none)";
    std::string text(16384, '\0');
    DWORD got = 0;
    ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &got, nullptr);
    CloseHandle(file);
    text.resize(got);
    return text;
  }

  static void put(const std::string& path, const std::string& text) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(file);
  }

  std::string folder_;
};

}  // namespace

TEST(Secret, RandomBytesDifferEachTime) {
  std::uint8_t a[32] = {};
  std::uint8_t b[32] = {};
  ASSERT_TRUE(Secret::randomBytes(a, sizeof a));
  ASSERT_TRUE(Secret::randomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(Secret::hexText(a, sizeof a), std::string(64, '0'));
}

TEST_F(SecretFiles, ANewFileHoldsTheSecretAndReadsBack) {
  const KeyBytes key;
  const std::string file = path("new.key");
  unsigned long error = 1;
  ASSERT_EQ(Secret::writeNewFile(file, key.bytes, sizeof key.bytes, error), Secret::NewFile::Written);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(contents(file), Secret::fileText(key.bytes, sizeof key.bytes));

  std::uint8_t back[sizeof key.bytes] = {};
  ASSERT_EQ(Secret::readHexFile(file, back, sizeof back), Secret::HexFile::Read);
  EXPECT_EQ(std::memcmp(back, key.bytes, sizeof back), 0);

  // As a key file it is the same bytes.
  std::uint8_t fileKey[Secret::KeyBytes] = {};
  std::string why;
  ASSERT_EQ(Secret::readKeyFile(file, fileKey, why), Secret::KeyFile::Key) << why;
  EXPECT_EQ(std::memcmp(fileKey, key.bytes, sizeof fileKey), 0);
}

namespace {

// A SID as text ("S-1-5-18"), or "" when it can't be shown.
std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string copy = text;
  LocalFree(text);
  return copy;
}

// This process's user, as its token names it.
std::string processUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<void*> user(256);
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size() * sizeof(void*)),
                                      &size) != 0;
  CloseHandle(token);
  return ok ? sidText(static_cast<TOKEN_USER*>(static_cast<void*>(user.data()))->User.Sid) : "";
}

// The access list's entries as "TYPE FLAGS MASK SID" lines, sorted; "" when there is none.
std::vector<std::string> entries(PACL access) {
  std::vector<std::string> lines;
  ACL_SIZE_INFORMATION sizes = {};
  if (access == nullptr || !GetAclInformation(access, &sizes, sizeof sizes, AclSizeInformation)) return lines;
  for (DWORD i = 0; i < sizes.AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(access, i, &entry)) return {"(unreadable)"};
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    char line[64];
    std::snprintf(line, sizeof line, "%u %u %#lx ", allowed->Header.AceType, allowed->Header.AceFlags,
                  static_cast<unsigned long>(allowed->Mask));
    lines.push_back(line + sidText(const_cast<DWORD*>(&allowed->SidStart)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What CreateFileA was given for the file, seen by the replacement below.
using CreateFunction = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
CreateFunction realCreate = nullptr;
int creates = 0;
bool securityGiven = false;
BOOL inheritHandle = TRUE;
SECURITY_DESCRIPTOR_CONTROL controlGiven = 0;
std::vector<std::string> entriesGiven;

HANDLE WINAPI seeCreate(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                        DWORD flags, HANDLE from) {
  ++creates;
  securityGiven = security != nullptr && security->lpSecurityDescriptor != nullptr &&
                  security->nLength == sizeof(SECURITY_ATTRIBUTES);
  if (securityGiven) {
    inheritHandle = security->bInheritHandle;
    DWORD revision = 0;
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL list = nullptr;
    GetSecurityDescriptorControl(security->lpSecurityDescriptor, &controlGiven, &revision);
    if (GetSecurityDescriptorDacl(security->lpSecurityDescriptor, &present, &list, &defaulted) && present) {
      entriesGiven = entries(list);
    }
  }
  return realCreate(path, access, share, security, disposition, flags, from);
}

}  // namespace

// A new secret file is created with an access list of its own, protected from its folder's
// inheritable entries: full access (FA) for this process's user, SYSTEM and the Administrators,
// no entry for anyone else. Wine 8 keeps no file's access list on this filesystem (it maps it to
// the Unix file's mode bits and makes one up from them when asked), so the list is seen where it
// is handed to CreateFileA (import_patch.h); the next test reads back what Wine does keep.
TEST_F(SecretFiles, ANewFileIsCreatedForItsOwnerAlone) {
  const KeyBytes key;
  const std::string file = path("private.key");
  Secret::NewFile result;
  unsigned long error = 0;
  {
    ImportPatch create("KERNEL32.dll", "CreateFileA", reinterpret_cast<void*>(&seeCreate));
    ASSERT_TRUE(create.installed());
    realCreate = reinterpret_cast<CreateFunction>(create.original());
    creates = 0;
    securityGiven = false;
    entriesGiven.clear();
    result = Secret::writeNewFile(file, key.bytes, sizeof key.bytes, error);
  }
  ASSERT_EQ(result, Secret::NewFile::Written);
  EXPECT_EQ(creates, 1);
  ASSERT_TRUE(securityGiven);
  EXPECT_FALSE(inheritHandle);
  EXPECT_TRUE(controlGiven & SE_DACL_PRESENT);
  EXPECT_TRUE(controlGiven & SE_DACL_PROTECTED);
  const std::string user = processUser();
  ASSERT_FALSE(user.empty());
  // Allowed (type 0), no inheritance flags, FILE_ALL_ACCESS; the user, SYSTEM, Administrators.
  std::vector<std::string> expected = {"0 0 0x1f01ff " + user, "0 0 0x1f01ff S-1-5-18", "0 0 0x1f01ff S-1-5-32-544"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entriesGiven, expected);
  EXPECT_EQ(contents(file), Secret::fileText(key.bytes, sizeof key.bytes));
}

// What Wine keeps of the access list is the Unix file's mode, which it shows again as an access
// list: the user's entry and none for everyone else (S-1-1-0, the world's bits), where a file made
// with its folder's defaults has one.
TEST_F(SecretFiles, ANewFileGrantsNothingToEveryone) {
  const KeyBytes key;
  const std::string secret = path("private.key");
  const std::string plain = path("plain.txt");
  unsigned long error = 0;
  ASSERT_EQ(Secret::writeNewFile(secret, key.bytes, sizeof key.bytes, error), Secret::NewFile::Written);
  put(plain, "not a secret\n");
  const std::string user = processUser();
  ASSERT_FALSE(user.empty());
  for (const std::string& file : {secret, plain}) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL access = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &access, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS))
        << file;
    const std::vector<std::string> granted = entries(access);
    LocalFree(descriptor);
    bool userFull = false;
    bool everyone = false;
    for (const std::string& line : granted) {
      userFull = userFull || line == "0 0 0x1f01ff " + user;
      everyone = everyone || line.find(" S-1-1-0") != std::string::npos;
    }
    EXPECT_TRUE(userFull) << file;
    EXPECT_EQ(everyone, file == plain) << file << ": " << ::testing::PrintToString(granted);
  }
}

TEST_F(SecretFiles, AnExistingFileIsRefusedAndLeftAsItWas) {
  const KeyBytes key;
  const std::string file = path("kept.key");
  put(file, "a key someone typed, kept\n");
  unsigned long error = 0;
  EXPECT_EQ(Secret::writeNewFile(file, key.bytes, sizeof key.bytes, error), Secret::NewFile::Exists);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(contents(file), "a key someone typed, kept\n");
}

TEST_F(SecretFiles, NoFileIsMadeInAFolderThatDoesNotExist) {
  const KeyBytes key;
  const std::string file = path("missing") + "\\new.key";
  unsigned long error = 0;
  EXPECT_EQ(Secret::writeNewFile(file, key.bytes, sizeof key.bytes, error), Secret::NewFile::CantCreate);
  EXPECT_EQ(error, static_cast<unsigned long>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(exists(path("missing")));
}

namespace {

// Replacements for the program's WriteFile and FlushFileBuffers. A failing write passes half
// the bytes on to the real WriteFile first, so the file holds part of the secret when it fails.
using WriteFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using FlushFunction = BOOL(WINAPI*)(HANDLE);
WriteFunction realWrite = nullptr;
FlushFunction realFlush = nullptr;
int flushes = 0;

BOOL WINAPI writeWhole(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  return realWrite(file, data, size, written, overlapped);
}

BOOL WINAPI writeHalfThenFail(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  realWrite(file, data, size / 2, written, overlapped);
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

BOOL WINAPI writeHalf(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  return realWrite(file, data, size / 2, written, overlapped);
}

BOOL WINAPI failFlush(HANDLE) {
  ++flushes;
  SetLastError(ERROR_WRITE_FAULT);
  return FALSE;
}

BOOL WINAPI countFlush(HANDLE file) {
  ++flushes;
  return realFlush(file);
}

}  // namespace

// Created, then the write or the flush fails: the file goes again and the caller hears of it.
TEST_F(SecretFiles, AFailedWriteOrFlushRemovesTheNewFile) {
  struct Case {
    const char* name;
    void* write;
    void* flush;
    Secret::NewFile result;
    unsigned long error;
    int flushes;
  } cases[] = {
      {"the disk fills", reinterpret_cast<void*>(&writeHalfThenFail), reinterpret_cast<void*>(&countFlush),
       Secret::NewFile::CantWrite, ERROR_DISK_FULL, 0},
      {"a short write", reinterpret_cast<void*>(&writeHalf), reinterpret_cast<void*>(&countFlush),
       Secret::NewFile::CantWrite, 0, 0},
      {"the flush fails", reinterpret_cast<void*>(&writeWhole), reinterpret_cast<void*>(&failFlush),
       Secret::NewFile::CantWrite, ERROR_WRITE_FAULT, 1},
      {"all goes well", reinterpret_cast<void*>(&writeWhole), reinterpret_cast<void*>(&countFlush),
       Secret::NewFile::Written, 0, 1},
  };
  const KeyBytes key;
  for (const Case& c : cases) {
    const std::string file = path("failing.key");
    DeleteFileA(file.c_str());
    Secret::NewFile result;
    unsigned long error = 0;
    {
      ImportPatch write("KERNEL32.dll", "WriteFile", c.write);
      ImportPatch flush("KERNEL32.dll", "FlushFileBuffers", c.flush);
      ASSERT_TRUE(write.installed() && flush.installed()) << c.name;
      realWrite = reinterpret_cast<WriteFunction>(write.original());
      realFlush = reinterpret_cast<FlushFunction>(flush.original());
      flushes = 0;
      result = Secret::writeNewFile(file, key.bytes, sizeof key.bytes, error);
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(flushes, c.flushes) << c.name;
    EXPECT_EQ(exists(file), c.result == Secret::NewFile::Written) << c.name;
  }
}

TEST_F(SecretFiles, KeyFilesAreReadWithinTheirBoundsByTheirRules) {
  const KeyBytes written;
  const std::string hex = Secret::hexText(written.bytes, sizeof written.bytes);
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    Secret::KeyFile result;
    std::string error;
  } cases[] = {
      {"none", "", Secret::KeyFile::CantRead, "can't read the key file "},
      {"keygen's", hex + "\r\n", Secret::KeyFile::Key, ""},
      {"largest", std::string(Secret::MaxFileSize - hex.size(), '\n') + hex, Secret::KeyFile::Key, ""},
      {"typed", "correct horse battery staple\n", Secret::KeyFile::NotAKey, "64 lower-case hex digits"},
      {"a token file", hex.substr(0, 32) + "\r\n", Secret::KeyFile::TokenFile, "token file"},
      {"too large", std::string(Secret::MaxFileSize + 1 - hex.size(), '\n') + hex, Secret::KeyFile::TooLarge,
       "larger than 4096 bytes"},
      {"far too large", std::string(100000, 'k'), Secret::KeyFile::TooLarge, "larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    const std::string file = path("read.key");
    DeleteFileA(file.c_str());
    if (!c.text.empty()) put(file, c.text);
    std::uint8_t key[Secret::KeyBytes];
    std::memset(key, 0x5A, sizeof key);
    std::string error;
    EXPECT_EQ(Secret::readKeyFile(file, key, error), c.result) << c.name;
    if (c.result == Secret::KeyFile::Key) {
      EXPECT_EQ(std::memcmp(key, written.bytes, sizeof key), 0) << c.name;
    } else {
      EXPECT_EQ(Secret::hexText(key, sizeof key), std::string(64, '0')) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find(file), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST_F(SecretFiles, SecretFilesAreReadWithinTheirBoundsByTheirRules) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  const std::string untouched = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    Secret::HexFile result;
  } cases[] = {
      {"none", "", Secret::HexFile::CantOpen},
      {"as written", hex + "\r\n", Secret::HexFile::Read},
      {"upper case", "00112233445566778899AABBCCDDEEFF\r\n", Secret::HexFile::NotHex},
      {"a key someone typed", "correct horse battery staple\n", Secret::HexFile::NotHex},
      // Only blanks after the secret, but more than any secret file holds.
      {"too large", hex + std::string(Secret::MaxFileSize, ' '), Secret::HexFile::NotHex},
  };
  for (const Case& c : cases) {
    const std::string file = path("token");
    DeleteFileA(file.c_str());
    if (!c.text.empty()) put(file, c.text);
    std::uint8_t bytes[16];
    std::memset(bytes, 0x5A, sizeof bytes);
    EXPECT_EQ(Secret::readHexFile(file, bytes, sizeof bytes), c.result) << c.name;
    EXPECT_EQ(Secret::hexText(bytes, sizeof bytes), c.result == Secret::HexFile::Read ? hex : untouched) << c.name;
  }
}

// The file's text and the text written pass through the heap; none goes back to it unwiped.
TEST_F(SecretFiles, NoCopyOfASecretGoesBackToTheHeap) {
  const KeyBytes key;
  const std::string hex = Secret::hexText(key.bytes, sizeof key.bytes);
  const std::string file = path("watched.key");
  std::uint8_t fileKey[Secret::KeyBytes] = {};
  std::uint8_t back[sizeof key.bytes] = {};
  {
    FreedWatch watch(hex);
    // The watch sees a copy that is not wiped.
    { const std::string copy = hex; }
    ASSERT_EQ(watch.holding(), 1);
    watch.reset();

    unsigned long error = 0;
    ASSERT_EQ(Secret::writeNewFile(file, key.bytes, sizeof key.bytes, error), Secret::NewFile::Written);
    std::string why;
    ASSERT_EQ(Secret::readKeyFile(file, fileKey, why), Secret::KeyFile::Key) << why;
    ASSERT_EQ(Secret::readHexFile(file, back, sizeof back), Secret::HexFile::Read);
    EXPECT_GE(watch.blocks(), 3);  // the text written, and each file's text read
    EXPECT_EQ(watch.holding(), 0);
  }
  EXPECT_EQ(Secret::hexText(fileKey, sizeof fileKey), hex);
}

namespace {

// A ReadFile that gives the first 64 bytes asked for (a whole key, for the file below), then
// fails, as a failing disk would.
using ReadFunction = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
ReadFunction realRead = nullptr;
int reads = 0;

BOOL WINAPI readPartThenFail(HANDLE file, LPVOID data, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
  if (reads++ == 0) return realRead(file, data, size < 64 ? size : 64, got, overlapped);
  *got = 0;
  SetLastError(ERROR_CRC);
  return FALSE;
}

}  // namespace

// A read that fails part way is no file's text: neither a key of what came before the failure,
// nor a secret. (Wine does not fail a read of a region another process locked, as Windows does,
// so the failure is injected at the program's import of ReadFile.)
TEST_F(SecretFiles, AReadThatFailsPartWayIsNotTakenForTheFile) {
  const std::string file = path("failing.key");
  put(file, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n");
  ImportPatch read("KERNEL32.dll", "ReadFile", reinterpret_cast<void*>(&readPartThenFail));
  ASSERT_TRUE(read.installed());
  realRead = reinterpret_cast<ReadFunction>(read.original());

  reads = 0;
  std::uint8_t key[Secret::KeyBytes];
  std::memset(key, 0x5A, sizeof key);
  std::string error;
  EXPECT_EQ(Secret::readKeyFile(file, key, error), Secret::KeyFile::CantRead);
  EXPECT_EQ(error, "can't read the key file " + file);
  EXPECT_EQ(Secret::hexText(key, sizeof key), std::string(64, '0'));
  EXPECT_EQ(reads, 2);

  reads = 0;
  std::uint8_t bytes[Secret::KeyBytes] = {};  // the whole file is a secret of this size
  EXPECT_EQ(Secret::readHexFile(file, bytes, sizeof bytes), Secret::HexFile::CantRead);
  EXPECT_EQ(reads, 2);
}

// A token that lasts: made and kept in a new file once, read back from it after; a file that
// holds something else, or none that can be made, never gives a token that looks kept.
TEST_F(SecretFiles, ATokenIsReadFromItsFileOrMadeAndKeptInANewOne) {
  std::uint8_t first[16] = {};
  ASSERT_EQ(Secret::readOrMakeToken(path("token"), first, sizeof first), Secret::Token::Made);
  std::uint8_t again[16] = {};
  ASSERT_EQ(Secret::readOrMakeToken(path("token"), again, sizeof again), Secret::Token::Read);
  EXPECT_EQ(std::memcmp(first, again, sizeof first), 0);

  const struct {
    const char* what;
    std::string path;
    const char* content;  // written first, unless null
    Secret::Token result;
  } cases[] = {
      {"a key file's text", path("key-sized"), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n",
       Secret::Token::NotHex},
      {"typed text", path("typed"), "my tablet\n", Secret::Token::NotHex},
      {"no path", "", nullptr, Secret::Token::MadeNotKept},
      {"a folder that does not exist", path("missing\\token"), nullptr, Secret::Token::MadeNotKept},
  };
  for (const auto& c : cases) {
    if (c.content != nullptr) put(c.path, c.content);
    std::uint8_t token[16] = {};
    EXPECT_EQ(Secret::readOrMakeToken(c.path, token, sizeof token), c.result) << c.what;
  }
  // A token that could not be kept is still a fresh one.
  std::uint8_t unkept[16] = {};
  std::uint8_t zeros[16] = {};
  ASSERT_EQ(Secret::readOrMakeToken("", unkept, sizeof unkept), Secret::Token::MadeNotKept);
  EXPECT_NE(std::memcmp(unkept, zeros, sizeof zeros), 0);
}
