// The block an exchange names, as a client hands it over (a global atom naming a page-file-backed
// memory object), with and without the cache that keeps it mapped between exchanges.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "simserver/server_window.h"

using namespace SimServer;

namespace {

// A client's block: the named memory object, its view and the atom that names it.
struct ClientBlock {
  explicit ClientBlock(const std::string& blockName) : name(blockName) {
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, BlockSize, name.c_str());
    existed = GetLastError() == ERROR_ALREADY_EXISTS;
    view = static_cast<std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, BlockSize));
    atom = GlobalAddAtomA(name.c_str());
  }
  ~ClientBlock() { close(); }
  void close() {
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    if (atom != 0) GlobalDeleteAtom(atom);
    view = nullptr;
    mapping = nullptr;
    atom = 0;
  }
  std::string name;
  HANDLE mapping = nullptr;
  std::uint8_t* view = nullptr;
  ATOM atom = 0;
  bool existed = false;
};

std::string uniqueName(const char* what) {
  return std::string("VekExchangeBlockTest:") + what + ":" + std::to_string(GetCurrentProcessId());
}

}  // namespace

TEST(ExchangeBlock, TheCacheKeepsTheBlockMappedUntilAnotherIsNamedOrItIsReleased) {
  BlockCache cache;
  ClientBlock first(uniqueName("first"));
  ASSERT_NE(first.view, nullptr);
  ASSERT_FALSE(first.existed);
  first.view[16] = 7;

  std::uint8_t* kept = nullptr;
  {
    ExchangeBlock block(first.atom, cache);
    ASSERT_EQ(block.status(), ExchangeBlock::Status::Ok);
    EXPECT_EQ(block.copy()[16], 7);
    block.live()[17] = 9;  // the server's answer reaches the client
    kept = block.live();
  }
  EXPECT_EQ(first.view[17], 9);
  first.view[16] = 8;
  {
    ExchangeBlock block(first.atom, cache);
    ASSERT_EQ(block.status(), ExchangeBlock::Status::Ok);
    EXPECT_EQ(block.live(), kept) << "mapped again for the same block";
    EXPECT_EQ(block.copy()[16], 8) << "the copy is not taken afresh";
  }

  // Another block: the first is let go at once.
  ClientBlock second(uniqueName("second"));
  {
    ExchangeBlock block(second.atom, cache);
    ASSERT_EQ(block.status(), ExchangeBlock::Status::Ok);
  }
  first.close();
  ClientBlock again(uniqueName("first"));
  EXPECT_FALSE(again.existed) << "the first block's name is still held";
  again.close();

  // Released: the second block's name is free once its client lets it go.
  second.close();
  ClientBlock held(uniqueName("second"));
  EXPECT_TRUE(held.existed) << "the cache should still hold the second block";
  held.close();
  cache.release();
  ClientBlock freed(uniqueName("second"));
  EXPECT_FALSE(freed.existed);
}

TEST(ExchangeBlock, BlocksThatCantBeServedAreNamedSoWithOrWithoutTheCache) {
  BlockCache cache;
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    const ATOM noBlock = GlobalAddAtomA(uniqueName("nothing").c_str());
    {
      ExchangeBlock block = cached ? ExchangeBlock(noBlock, cache) : ExchangeBlock(noBlock);
      EXPECT_EQ(block.status(), ExchangeBlock::Status::NoMapping);
    }
    GlobalDeleteAtom(noBlock);
    ExchangeBlock unknown = cached ? ExchangeBlock(0xC000 + 0x3FFE, cache) : ExchangeBlock(0xC000 + 0x3FFE);
    EXPECT_EQ(unknown.status(), ExchangeBlock::Status::UnknownAtom);
  }
}
