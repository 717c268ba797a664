#include "tests/support/test_png.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <utility>

namespace {

void appendToBuffer(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ignoreWarning(png_structp, png_const_charp) {}

std::size_t rowBytesOf(const TestPng& png) {
  int samples = 1;
  if (png.colourType == PngRgb) samples = 3;
  if (png.colourType == PngGreyAlpha) samples = 2;
  if (png.colourType == PngRgba) samples = 4;
  return (static_cast<std::size_t>(png.width) * samples * png.bitDepth + 7) / 8;
}

bool writeInto(png_structp png, png_infop info, const TestPng* image) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), image->bitDepth, image->colourType,
               image->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  for (std::size_t i = 0; i + 2 < image->palette.size(); i += 3) {
    palette.push_back(png_color{image->palette[i], image->palette[i + 1], image->palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!image->paletteAlpha.empty()) {
    png_set_tRNS(png, info, image->paletteAlpha.data(),
                 static_cast<int>(image->paletteAlpha.size()), nullptr);
  }
  if (image->transparentColour) {
    png_color_16 colour{};
    colour.red = image->transparentRed;
    colour.green = image->transparentGreen;
    colour.blue = image->transparentBlue;
    colour.gray = image->transparentRed;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  const std::size_t rowBytes = rowBytesOf(*image);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int row = 0; row < image->height; ++row) {
      png_write_row(png, image->rows.data() + row * rowBytes);
    }
  }
  png_write_end(png, nullptr);
  return true;
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

TestPng testPngImage(int width, int height, int colourType, int bitDepth, std::vector<std::uint8_t> rows) {
  TestPng png;
  png.width = width;
  png.height = height;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  png.rows = std::move(rows);
  return png;
}

std::vector<std::uint8_t> writeTestPng(const TestPng& image) {
  std::vector<std::uint8_t> bytes;
  if (image.rows.size() != rowBytesOf(image) * static_cast<std::size_t>(image.height)) return bytes;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, ignoreWarning);
  if (png == nullptr) return bytes;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return bytes;
  }
  png_set_write_fn(png, &bytes, appendToBuffer, flushNothing);
  const bool written = writeInto(png, info, &image);
  png_destroy_write_struct(&png, &info);
  if (!written) bytes.clear();
  return bytes;
}

std::vector<std::uint8_t> writeRgbaPng(int width, int height,
                                       const std::vector<std::uint32_t>& argb) {
  TestPng png;
  png.width = width;
  png.height = height;
  for (std::uint32_t p : argb) {
    png.rows.push_back(static_cast<std::uint8_t>(p >> 16));
    png.rows.push_back(static_cast<std::uint8_t>(p >> 8));
    png.rows.push_back(static_cast<std::uint8_t>(p));
    png.rows.push_back(static_cast<std::uint8_t>(p >> 24));
  }
  return writeTestPng(png);
}

std::vector<std::uint8_t> pngChunk(const std::string& type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk;
  appendBigEndian(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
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
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<std::uint8_t> out(size);
  if (compress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}
