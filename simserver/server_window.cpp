#include "simserver/server_window.h"

namespace SimServer {

void BlockCache::release() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
  view_ = nullptr;
  mapping_ = nullptr;
  name_.clear();
}

bool ExchangeBlock::readAtomName(WPARAM atom) {
  char name[256] = "";
  const UINT length = atom <= 0xFFFF ? GlobalGetAtomNameA(static_cast<ATOM>(atom), name, sizeof name) : 0;
  if (length == 0) {
    status_ = Status::UnknownAtom;
    return false;
  }
  name_ = name;
  return true;
}

ExchangeBlock::ExchangeBlock(WPARAM atom) {
  if (!readAtomName(atom)) return;
  map();
  if (status_ == Status::Ok) copy_.assign(live_, live_ + BlockSize);
}

ExchangeBlock::ExchangeBlock(WPARAM atom, BlockCache& cache) : cache_(&cache) {
  if (!readAtomName(atom)) return;
  if (cache.view_ == nullptr || cache.name_ != name_) {
    cache.release();
    map();
    if (status_ != Status::Ok) return;
    // The cache owns them from now on.
    cache.name_ = name_;
    cache.mapping_ = mapping_;
    cache.view_ = live_;
    mapping_ = nullptr;
  }
  live_ = cache.view_;
  copy_.assign(live_, live_ + BlockSize);
  status_ = Status::Ok;
}

void ExchangeBlock::map() {
  mapping_ = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name_.c_str());
  if (mapping_ == nullptr) {
    status_ = Status::NoMapping;
    return;
  }
  // A view of exactly the block's size: a smaller object can't be mapped and is refused here.
  live_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, BlockSize));
  status_ = live_ != nullptr ? Status::Ok : Status::NoView;
}

ExchangeBlock::~ExchangeBlock() {
  // A view in the cache is the cache's; a mapping handed to it is null here.
  if (cache_ == nullptr && live_ != nullptr) UnmapViewOfFile(live_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
}

const char* ExchangeBlock::statusName() const {
  switch (status_) {
    case Status::Ok: return "ok";
    case Status::UnknownAtom: return "unknown-atom";
    case Status::NoMapping: return "no-mapping";
    case Status::NoView: return "no-view";
  }
  return "unknown";
}

const ParsedBlock& ExchangeBlock::parse() {
  parsed_ = parseBlock(copy_.data(), BlockSize);
  return parsed_;
}

void ExchangeBlock::serve(DataArea& data) { serveBlock(parsed_, copy_.data(), live_, data); }

}  // namespace SimServer
