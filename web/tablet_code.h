// The tablet's address as a QR code, for the source's window to show: a tablet's camera opens
// the web gauge from it without anyone typing the token. Only the cells (dark or light) with
// their quiet zone; drawing them is the window's. Needs no operating system.
//
// The address carries the web gauge's token: the code is for the local screen, as the console
// line is, and never goes into a log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TabletCode {

// The light border a reader needs around the code, in cells on each side.
constexpr int QuietCells = 4;

// A square of cells, row by row from the top left, quiet zone included: 1 dark, 0 light.
struct Cells {
  int side = 0;
  std::vector<std::uint8_t> dark;

  bool empty() const { return side == 0; }
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] != 0; }
};

// The code of `text` (as bytes, medium error correction, the smallest version that holds it);
// empty when the text does not fit in a QR code.
Cells encode(const std::string& text);

}  // namespace TabletCode
