#include "gui/tray/tray_image_png.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace gui::tray::detail {

namespace {

// Ancillary chunks (text, profiles) never take more than this.
constexpr png_alloc_size_t MAX_CHUNK_BYTES = 8u << 20;

struct Source {
  const ImageBytes& bytes;
  std::uint64_t pos = 0;
  char error[256] = "";
};

// libpng reports errors by calling this, which must not return: back to the setjmp below.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(source->error, sizeof source->error, "%s", message ? message : "unknown PNG error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}  // a usable picture with an odd chunk is still used

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->pos) png_error(png, "the PNG data are cut short");
  // No exception may pass through libpng: the reason goes out as its error.
  char failure[200] = "";
  try {
    source->bytes.read(source->pos, out, length);
  } catch (const std::exception& e) {
    std::snprintf(failure, sizeof failure, "%s", e.what());
  } catch (...) {
    std::snprintf(failure, sizeof failure, "the PNG data cannot be read");
  }
  if (failure[0]) png_error(png, failure);
  source->pos += length;
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Sums of one block of source pixels: alpha, and each colour weighted by alpha.
struct Block {
  std::uint32_t a = 0, r = 0, g = 0, b = 0, count = 0;
};

std::uint8_t rounded(std::uint64_t sum, std::uint64_t count) {
  return static_cast<std::uint8_t>((sum + count / 2) / count);
}

// The decoding proper. Everything it fills lives in the caller's `state`, so nothing local to
// the function that holds the setjmp is changed before libpng jumps back to it.
struct State {
  Source source;
  Reader reader;
  std::vector<png_byte> row;
  std::vector<Block> blocks;
  std::vector<std::uint32_t> column_block;  // the block column of each picture column
  RgbaImage out;
  explicit State(const ImageBytes& bytes) : source{bytes} {}
};

bool decode(State& state) {
  Source& source = state.source;
  Reader& reader = state.reader;
  std::vector<png_byte>& row = state.row;
  std::vector<Block>& blocks = state.blocks;
  std::vector<std::uint32_t>& column_block = state.column_block;
  RgbaImage& out = state.out;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, on_error, on_warning);
  if (!reader.png) return false;
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return false;
  if (setjmp(png_jmpbuf(reader.png))) return false;

  png_set_read_fn(reader.png, &source, read_bytes);
  png_set_user_limits(reader.png, MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);
  png_set_chunk_malloc_max(reader.png, MAX_CHUNK_BYTES);
  png_read_info(reader.png, reader.info);
  const png_uint_32 width = png_get_image_width(reader.png, reader.info);
  const png_uint_32 height = png_get_image_height(reader.png, reader.info);
  const int colour_type = png_get_color_type(reader.png, reader.info);
  // Every kind of PNG as 8-bit RGBA.
  png_set_expand(reader.png);
  png_set_scale_16(reader.png);
  if (!(colour_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(reader.png);
  if (!(colour_type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(reader.png, reader.info, PNG_INFO_tRNS))
    png_set_filler(reader.png, 0xff, PNG_FILLER_AFTER);
  // No interlace handling: each pass's rows come on their own and are placed here, so no
  // buffer of the whole picture is needed.
  const bool interlaced = png_get_interlace_type(reader.png, reader.info) == PNG_INTERLACE_ADAM7;
  png_read_update_info(reader.png, reader.info);
  if (png_get_rowbytes(reader.png, reader.info) != static_cast<png_size_t>(width) * 4)
    png_error(reader.png, "unexpected row layout");

  const png_uint_32 kx = (width + REDUCED_PNG_SIDE - 1) / REDUCED_PNG_SIDE;
  const png_uint_32 ky = (height + REDUCED_PNG_SIDE - 1) / REDUCED_PNG_SIDE;
  const bool copy = kx == 1 && ky == 1;
  out = RgbaImage(static_cast<int>((width + kx - 1) / kx), static_cast<int>((height + ky - 1) / ky));
  if (!copy) {
    blocks.resize(static_cast<std::size_t>(out.width) * out.height);
    column_block.resize(width);
    for (png_uint_32 x = 0; x < width; ++x) column_block[x] = x / kx;
  }
  row.resize(static_cast<std::size_t>(width) * 4);

  const int passes = interlaced ? 7 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const png_uint_32 columns = interlaced ? PNG_PASS_COLS(width, pass) : width;
    const png_uint_32 rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
    if (columns == 0 || rows == 0) continue;  // libpng skips empty passes too
    for (png_uint_32 r = 0; r < rows; ++r) {
      png_read_row(reader.png, row.data(), nullptr);
      const png_uint_32 y = interlaced ? PNG_ROW_FROM_PASS_ROW(r, pass) : r;
      const png_uint_32 first = interlaced ? PNG_COL_FROM_PASS_COL(0, pass) : 0;
      const png_uint_32 step = interlaced ? 1u << PNG_PASS_COL_SHIFT(pass) : 1;
      const png_byte* p = row.data();
      if (copy) {
        for (png_uint_32 c = 0, x = first; c < columns; ++c, x += step, p += 4)
          std::memcpy(out.pixel(static_cast<int>(x), static_cast<int>(y)), p, 4);
        continue;
      }
      Block* block_row = blocks.data() + static_cast<std::size_t>(y / ky) * out.width;
      for (png_uint_32 c = 0, x = first; c < columns; ++c, x += step, p += 4) {
        Block& block = block_row[column_block[x]];
        block.a += p[3];
        block.r += static_cast<std::uint32_t>(p[0]) * p[3];
        block.g += static_cast<std::uint32_t>(p[1]) * p[3];
        block.b += static_cast<std::uint32_t>(p[2]) * p[3];
        ++block.count;
      }
    }
  }

  if (!copy) {
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        const Block& block = blocks[static_cast<std::size_t>(y) * out.width + x];
        std::uint8_t* p = out.pixel(x, y);
        p[3] = rounded(block.a, block.count);
        if (block.a > 0) {
          p[0] = rounded(block.r, block.a);
          p[1] = rounded(block.g, block.a);
          p[2] = rounded(block.b, block.a);
        }
      }
  }
  return true;
}

}  // namespace

RgbaImage decode_png_reduced(const ImageBytes& bytes) {
  constexpr std::size_t header_bytes = 8 + 8 + 13;
  const std::string header = bytes.read_string(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), header_bytes)));
  if (!is_png(header)) throw std::runtime_error("not a PNG file");
  std::uint32_t claimed_width = 0, claimed_height = 0;
  std::string why;
  if (!png_dimensions(header, claimed_width, claimed_height, why)) throw std::runtime_error(why);
  if (!image_size_allowed(claimed_width, claimed_height, why))
    throw std::runtime_error("the PNG cannot be read: " + why);

  State state(bytes);
  if (!decode(state))
    throw std::runtime_error(state.source.error[0] ? state.source.error : "the PNG decoder cannot be started");
  return std::move(state.out);
}

RgbaImage decode_png_reduced(std::string_view bytes) { return decode_png_reduced(MemoryBytes(bytes)); }

}  // namespace gui::tray::detail
