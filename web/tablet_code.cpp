// Nayuki's generator picks the version and the mask; this adds the quiet zone and flattens the
// modules into cells for the window to draw.
#include "web/tablet_code.h"

#include <qrcodegen.hpp>

#include <stdexcept>

namespace TabletCode {

Cells encode(const std::string& text) {
  Cells cells;
  try {
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int size = code.getSize();
    cells.side = size + 2 * QuietCells;
    cells.dark.assign(static_cast<std::size_t>(cells.side) * static_cast<std::size_t>(cells.side), 0);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const std::size_t at = static_cast<std::size_t>(y + QuietCells) * static_cast<std::size_t>(cells.side) +
                               static_cast<std::size_t>(x + QuietCells);
        cells.dark[at] = code.getModule(x, y) ? 1 : 0;
      }
    }
  } catch (const std::length_error&) {
    // Longer than the largest code holds (qrcodegen::data_too_long).
    return Cells();
  }
  return cells;
}

}  // namespace TabletCode
