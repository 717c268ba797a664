// The Win32 side of the simulator's inter-process server, shared by the stand-in and the mirror:
// the request block one exchange names (global atom -> named memory object -> a view of the
// block's size -> a private copy, parsed). The window that takes the exchanges is
// status_window.h; what a server answers, and what it serves from, stays with the program.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simserver/block_server.h"

namespace SimServer {

// A block's view kept from one exchange to the next, for a server that one client asks hundreds
// of times a second (the mirror): opening and mapping the block anew costs four calls into the
// system each time. It is let go when an exchange names another block and when its owner says,
// so that the name of a block its client has let go is soon free again.
class BlockCache {
 public:
  BlockCache() = default;
  ~BlockCache() { release(); }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  void release();

 private:
  friend class ExchangeBlock;
  std::string name_;
  HANDLE mapping_ = nullptr;
  std::uint8_t* view_ = nullptr;
};

// The block an exchange names. The constructor resolves the atom, maps the block and parses a
// private copy (the client may go on writing the shared block meanwhile); the destructor lets
// the view and the memory object go, unless they are kept in a cache.
class ExchangeBlock {
 public:
  enum class Status { Ok, UnknownAtom, NoMapping, NoView };

  explicit ExchangeBlock(WPARAM atom);
  ExchangeBlock(WPARAM atom, BlockCache& cache);
  ~ExchangeBlock();
  ExchangeBlock(const ExchangeBlock&) = delete;
  ExchangeBlock& operator=(const ExchangeBlock&) = delete;

  Status status() const { return status_; }
  // Short name for report lines ("no-mapping").
  const char* statusName() const;
  const std::string& name() const { return name_; }  // the atom's text, once resolved
  std::uint8_t* live() { return live_; }               // the shared block, BlockSize bytes
  const std::vector<std::uint8_t>& copy() const { return copy_; }
  // Parses the copy. Called by the program when it is ready to (the stand-in may change its
  // data area first); valid while status() is Ok.
  const ParsedBlock& parse();
  // Serves the parsed records against `data`: reads into the shared block, writes from the copy.
  void serve(DataArea& data);

 private:
  // The block's name from the atom the client sent; false (UnknownAtom) for an atom nobody added.
  bool readAtomName(WPARAM atom);
  void map();

  Status status_ = Status::UnknownAtom;
  BlockCache* cache_ = nullptr;
  std::string name_;
  HANDLE mapping_ = nullptr;
  std::uint8_t* live_ = nullptr;
  std::vector<std::uint8_t> copy_;
  ParsedBlock parsed_;
};

}  // namespace SimServer
