/*
 * Encodes an RGBA image as PNG bytes in memory through libpng. The outer function owns the libpng
 * structs and the output vector, while the inner one makes the calls that can jump on error. An
 * empty result means failure.
 */
#include "tools/artgen/png_encode.h"

#include <png.h>

#include <csetjmp>

namespace {

void appendToBuffer(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A null flush callback would select libpng's default, which treats the io pointer as a FILE.
void flushNothing(png_structp) {}

// Only libpng's jumps leave this frame early; it holds nothing with a destructor.
bool writeImage(png_structp png, png_infop info, const RgbaImage* image) {
  // A libpng error returns here with a nonzero value, and the caller then frees the structs.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  const std::size_t rowBytes = static_cast<std::size_t>(image->width) * 4;
  for (int row = 0; row < image->height; ++row) {
    // The pixels must hold height * rowBytes bytes; at width 90, row 2 starts at byte 720.
    png_write_row(png, image->rgba.data() + row * rowBytes);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<std::uint8_t> encodeRgbaPng(const RgbaImage& image) {
  std::vector<std::uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return bytes;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return bytes;
  }
  png_set_write_fn(png, &bytes, appendToBuffer, flushNothing);
  const bool written = writeImage(png, info, &image);
  png_destroy_write_struct(&png, &info);
  // An error midway leaves earlier output in the vector, so it is dropped.
  if (!written) bytes.clear();
  return bytes;
}
