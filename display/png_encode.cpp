/*
 * Turns an image description into a complete PNG in a byte vector. encodePng checks the row data's
 * size, builds the palette and sets up libpng, then writeInto hands over header, palette,
 * transparency and rows in that order. libpng passes its output to appendToBuffer, which grows the
 * vector encodePng returns. An error jumps back into writeInto, which reports false, and the
 * result is then empty.
 */
#include "display/png_encode.h"

#include <png.h>

#include <csetjmp>

namespace {

void appendToBuffer(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Passed instead of null, for which libpng would install its own flush that treats the io pointer
// as a FILE.
void flushNothing(png_structp) {}

// libpng's errors end the write through the jump in writeInto; its warnings are of no use here.
void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ignoreWarning(png_structp, png_const_charp) {}

// Bits are rounded up to whole bytes: 10 grey pixels at 1 bit give (10 + 7) / 8 = 2. Grey and
// palette images keep the single sample.
std::size_t rowBytesOf(const PngImage& image) {
  int samples = 1;
  if (image.colourType == PngRgb) samples = 3;
  if (image.colourType == PngGreyAlpha) samples = 2;
  if (image.colourType == PngRgba) samples = 4;
  return (static_cast<std::size_t>(image.width) * samples * image.bitDepth + 7) / 8;
}

// Only libpng's jumps leave this frame early, so it holds nothing with a destructor: a jump
// past one would skip it. The palette is made by the caller for that reason.
bool writeInto(png_structp png, png_infop info, const PngImage* image, std::vector<png_color>* palette) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), image->bitDepth, image->colourType,
               image->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (image->compressionLevel >= 0) png_set_compression_level(png, image->compressionLevel);
  if (!palette->empty()) png_set_PLTE(png, info, palette->data(), static_cast<int>(palette->size()));
  if (!image->paletteAlpha.empty()) {
    png_set_tRNS(png, info, image->paletteAlpha.data(),
                 static_cast<int>(image->paletteAlpha.size()), nullptr);
  }
  if (image->transparentColour) {
    png_color_16 colour{};
    colour.red = image->transparentRed;
    colour.green = image->transparentGreen;
    colour.blue = image->transparentBlue;
    // Grey images read only this field, RGB images only the three above, so all are filled.
    colour.gray = image->transparentRed;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  const std::size_t rowBytes = rowBytesOf(*image);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    // Every pass goes over all the full-width rows; for Adam7 libpng picks each pass's pixels out
    // itself.
    for (int row = 0; row < image->height; ++row) {
      png_write_row(png, image->rows.data() + row * rowBytes);
    }
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<std::uint8_t> encodePng(const PngImage& image) {
  std::vector<std::uint8_t> bytes;
  // writeInto steps through rows by this same row size, so the match keeps its reads inside the
  // buffer.
  if (image.rows.size() != rowBytesOf(image) * static_cast<std::size_t>(image.height)) return bytes;
  std::vector<png_color> palette;
  // An incomplete last entry is dropped: 7 bytes give 2 colours.
  for (std::size_t i = 0; i + 2 < image.palette.size(); i += 3) {
    palette.push_back(png_color{image.palette[i], image.palette[i + 1], image.palette[i + 2]});
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, ignoreWarning);
  if (png == nullptr) return bytes;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return bytes;
  }
  png_set_write_fn(png, &bytes, appendToBuffer, flushNothing);
  const bool written = writeInto(png, info, &image, &palette);
  png_destroy_write_struct(&png, &info);
  // The chunks written before an error are already in the buffer.
  if (!written) bytes.clear();
  return bytes;
}
