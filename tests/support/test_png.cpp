/*
 * Builds PNG bytes in memory for tests, by two routes. Whole images are described in a PngImage,
 * which writeRgbaPng hands to encodePng. Otherwise a file is put together by hand: ihdrData and
 * zlibCompress make chunk contents, pngChunk frames them, and assemblePng joins the chunks behind
 * the signature. The hand-made route doesn't check values or chunk order, so a test can also build
 * malformed files.
 */
#include "tests/support/test_png.h"

#include <zlib.h>

#include <utility>

namespace {

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

PngImage testPngImage(int width, int height, int colourType, int bitDepth, std::vector<std::uint8_t> rows) {
  PngImage png;
  png.width = width;
  png.height = height;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  png.rows = std::move(rows);
  return png;
}

std::vector<std::uint8_t> writeRgbaPng(int width, int height,
                                       const std::vector<std::uint32_t>& argb) {
  PngImage png;
  png.width = width;
  png.height = height;
  for (std::uint32_t p : argb) {
    // The packed pixel has alpha in its top byte, but RGBA rows want it last: 0x80112233 becomes
    // 11 22 33 80.
    png.rows.push_back(static_cast<std::uint8_t>(p >> 16));
    png.rows.push_back(static_cast<std::uint8_t>(p >> 8));
    png.rows.push_back(static_cast<std::uint8_t>(p));
    png.rows.push_back(static_cast<std::uint8_t>(p >> 24));
  }
  return encodePng(png);
}

std::vector<std::uint8_t> pngChunk(const std::string& type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk;
  // The length counts the data alone, without the type or the checksum, so an empty chunk says 0.
  appendBigEndian(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length, hence the skip of four bytes.
  const uLong crc = crc32(0L, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  appendBigEndian(chunk, static_cast<std::uint32_t>(crc));
  return chunk;
}

std::vector<std::uint8_t> assemblePng(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& chunk : chunks) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  return bytes;
}

std::vector<std::uint8_t> ihdrData(std::uint32_t width, std::uint32_t height, int bitDepth,
                                   int colourType, int interlace) {
  std::vector<std::uint8_t> data;
  appendBigEndian(data, width);
  appendBigEndian(data, height);
  data.push_back(static_cast<std::uint8_t>(bitDepth));
  data.push_back(static_cast<std::uint8_t>(colourType));
  data.push_back(0);  // compression
  data.push_back(0);  // filter method
  data.push_back(static_cast<std::uint8_t>(interlace));
  return data;
}

std::vector<std::uint8_t> zlibCompress(const std::vector<std::uint8_t>& bytes) {
  // The size starts as the worst-case capacity; compress replaces it with the length written, and
  // the buffer is cut to that.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<std::uint8_t> out(size);
  if (compress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}
