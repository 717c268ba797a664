// The tablet's address as QR code cells: a light quiet zone of four cells around the code, the
// three finder patterns in their corners just inside it, and nothing for a text no code holds.
// That the cells read back as the address is the web gauge's end-to-end test (zbarimg on a
// screenshot of the source's window).
#include <gtest/gtest.h>

#include <string>

#include "web/tablet_code.h"

using TabletCode::Cells;
using TabletCode::QuietCells;

namespace {

// A finder pattern with its top-left cell at (left, top): a dark 7 x 7 ring, a light ring inside
// it and a dark 3 x 3 centre.
bool finderAt(const Cells& cells, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (cells.at(left + x, top + y) != (ring || centre)) return false;
    }
  }
  return true;
}

}  // namespace

TEST(TabletCode, AnAddressGetsACodeInsideAQuietZone) {
  for (const std::string& text : {std::string("http://127.0.0.1:47811/0123456789abcdef0123456789abcdef/"),
                                 std::string("http://169.254.200.200:65535/0123456789abcdef0123456789abcdef/"),
                                 std::string("x")}) {
    const Cells cells = TabletCode::encode(text);
    ASSERT_FALSE(cells.empty()) << text;
    const int code = cells.side - 2 * QuietCells;
    // Versions 1 to 40: 21 to 177 modules, four more each.
    EXPECT_GE(code, 21) << text;
    EXPECT_LE(code, 177) << text;
    EXPECT_EQ((code - 21) % 4, 0) << text;
    ASSERT_EQ(cells.dark.size(), static_cast<std::size_t>(cells.side) * cells.side) << text;
    int darkInZone = 0;
    for (int y = 0; y < cells.side; ++y) {
      for (int x = 0; x < cells.side; ++x) {
        const bool zone = x < QuietCells || y < QuietCells || x >= cells.side - QuietCells || y >= cells.side - QuietCells;
        if (zone && cells.at(x, y)) ++darkInZone;
      }
    }
    EXPECT_EQ(darkInZone, 0) << text;
    const int far = cells.side - QuietCells - 7;
    EXPECT_TRUE(finderAt(cells, QuietCells, QuietCells)) << text;
    EXPECT_TRUE(finderAt(cells, far, QuietCells)) << text;
    EXPECT_TRUE(finderAt(cells, QuietCells, far)) << text;
    EXPECT_FALSE(finderAt(cells, far, far)) << text;
  }
  // The longer address needs the larger code; the token is in it.
  EXPECT_LT(TabletCode::encode("x").side, TabletCode::encode(std::string(60, 'x')).side);
  EXPECT_NE(TabletCode::encode("http://127.0.0.1:47811/0123456789abcdef0123456789abcdef/").dark,
            TabletCode::encode("http://127.0.0.1:47811/0123456789abcdef0123456789abcdee/").dark);
}

TEST(TabletCode, ATextNoCodeHoldsGetsNone) {
  // Version 40 with medium correction holds 2331 bytes.
  EXPECT_FALSE(TabletCode::encode(std::string(2331, 'x')).empty());
  EXPECT_TRUE(TabletCode::encode(std::string(2332, 'x')).empty());
  EXPECT_TRUE(TabletCode::encode(std::string(100000, 'x')).empty());
}
