// PNG decoding with libpng from a buffer in memory. libpng reports errors by a long jump back to
// the frame that called setjmp; decodeInto is that frame and owns no object with a destructor,
// so a jump skips nothing that needs cleaning up. Warnings are ignored and errors are silent:
// the caller only learns that the result is empty.
#include "display/png_decode.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace {

constexpr std::size_t PngSignatureSize = 8;

struct MemoryReader {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t offset;
};

// libpng's read callback: hands out the next bytes, and raises an error rather than reading
// past the end of truncated data.
void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, reader->bytes + reader->offset, length);
  reader->offset += length;
}

// libpng's default error handler prints before it jumps; decoding failures stay silent.
void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ignoreWarning(png_structp, png_const_charp) {}

// Reads the header, sets the transformations and reads every row into image. Returns false
// when libpng reported an error (it jumps back here) or the result is not the expected layout.
bool decodeInto(png_structp png, png_infop info, DecodedImage* image) {
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_user_limits(png, MaxPngSide, MaxPngSide);
  // Only IHDR, PLTE, tRNS, IDAT and IEND matter to the pixels; every other chunk is skipped
  // unread. libpng would otherwise take a text or profile chunk's declared length (up to 2 GiB,
  // the size check is only a warning when reading) and allocate and clear that much before
  // finding the data shorter.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);

  const bool grey = colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA;
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (grey && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (grey) png_set_gray_to_rgb(png);
  if (bitDepth == 16) png_set_strip_16(png);
  png_set_bgr(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const int channels = png_get_channels(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  if (png_get_bit_depth(png, info) != 8 || (channels != 3 && channels != 4) ||
      rowBytes != static_cast<std::size_t>(width) * static_cast<std::size_t>(channels)) {
    return false;
  }

  image->pixels.assign(rowBytes * height, 0);
  // With interlace handling each pass delivers every row, and libpng places the pass's pixels
  // into the row buffer, so after the last pass each row is complete.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 row = 0; row < height; ++row) {
      png_read_row(png, image->pixels.data() + row * rowBytes, nullptr);
    }
  }
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->bytesPerPixel = channels;
  return true;
}

}  // namespace

bool isPngSignature(const std::uint8_t* bytes, std::size_t size) {
  return bytes != nullptr && size >= PngSignatureSize &&
         png_sig_cmp(bytes, 0, PngSignatureSize) == 0;
}

DecodedImage decodePng(const std::uint8_t* bytes, std::size_t size) {
  if (!isPngSignature(bytes, size)) return DecodedImage{};

  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, ignoreWarning);
  if (png == nullptr) return DecodedImage{};
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return DecodedImage{};
  }
  MemoryReader reader{bytes, size, 0};
  png_set_read_fn(png, &reader, readFromMemory);

  DecodedImage image;
  const bool decoded = decodeInto(png, info, &image);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!decoded) return DecodedImage{};
  return image;
}
