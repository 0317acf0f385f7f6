// PNG through libpng's progressive-free reader. libpng reports errors by longjmp, so the two functions that
// call into it hold nothing with a destructor, and all their state lives in a PngJob owned by the caller.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/wpf/WpfInternal.h"

namespace wpf_detail {

namespace {

// libpng keeps this object's address as its error and read pointer, so a job must stay where it is
// while png exists. The destructor runs in DecodePng's frame, which the longjmp does not cross,
// and so frees libpng's state after a failure too.
struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  char message[256] = {};
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  bool alpha = false;  // the output has an alpha channel
  size_t rowBytes = 0;
  int paletteCount = 0;
  png_color palette[256] = {};
  uint8_t paletteAlpha[256] = {};
  double dpiX = 96, dpiY = 96;

  ~PngJob() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// libpng requires that an error handler does not return. The jump lands in the setjmp of the
// function that is running, ReadHeader or ReadRows, and the text survives it because it sits in
// the job.
void OnError(png_structp png, png_const_charp text) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof(job->message), "%s", text ? text : "unknown libpng error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, size_t wanted) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // A libpng read callback cannot return a short count, so missing data has to leave through
  // png_error, which does not come back here.
  if (wanted > job->size - job->pos) png_error(png, "the data ends inside a chunk");
  std::memcpy(out, job->data + job->pos, wanted);
  job->pos += wanted;
}

// Reads up to the first image data and sets the transforms that give Indexed8, Bgr24 or Bgra32 rows.
bool ReadHeader(PngJob* job) {
  // Each function that calls into libpng this way sets its own jump target, since jumping into a
  // function that has already returned is undefined.
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_read_fn(job->png, job, OnRead);
  png_read_info(job->png, job->info);
  // These values describe the file before the transforms below, and DecodePng relies on that when
  // it estimates how much data the image needs.
  png_get_IHDR(job->png, job->info, &job->width, &job->height, &job->bitDepth, &job->colorType, &job->interlace, nullptr,
               nullptr);
  const bool trns = png_get_valid(job->png, job->info, PNG_INFO_tRNS) != 0;
  if (job->bitDepth == 16) png_set_scale_16(job->png);
  switch (job->colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
      // Spreads packed indexes to one byte each: a byte of 2-bit pixels 00 01 10 11 becomes 0, 1,
      // 2, 3.
      if (job->bitDepth < 8) png_set_packing(job->png);
      png_colorp colors = nullptr;
      int count = 0;
      if (!png_get_PLTE(job->png, job->info, &colors, &count) || count <= 0) png_error(job->png, "no palette");
      job->paletteCount = count > 256 ? 256 : count;
      std::memcpy(job->palette, colors, sizeof(png_color) * size_t(job->paletteCount));
      // tRNS may list fewer alphas than the palette has colours, and the rest are opaque. Four
      // colours with alphas 0 and 128 end up as 0, 128, 255, 255.
      std::memset(job->paletteAlpha, 255, sizeof(job->paletteAlpha));
      png_bytep alphas = nullptr;
      int alphaCount = 0;
      if (trns && png_get_tRNS(job->png, job->info, &alphas, &alphaCount, nullptr) && alphas)
        std::memcpy(job->paletteAlpha, alphas, size_t(alphaCount > 256 ? 256 : alphaCount));
      break;
    }
    case PNG_COLOR_TYPE_GRAY:
      if (job->bitDepth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
      if (trns) {
        png_set_tRNS_to_alpha(job->png);
        job->alpha = true;
      }
      png_set_gray_to_rgb(job->png);
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      png_set_gray_to_rgb(job->png);
      job->alpha = true;
      break;
    case PNG_COLOR_TYPE_RGB:
      if (trns) {
        png_set_tRNS_to_alpha(job->png);
        job->alpha = true;
      }
      break;
    default:  // RGBA
      job->alpha = true;
      break;
  }
  if (job->colorType != PNG_COLOR_TYPE_PALETTE) png_set_bgr(job->png);
  if (job->interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(job->png);
  // Transforms have to be requested before this call. It updates info to the rows libpng will
  // deliver, so the row size read next is that of the output, not of the file.
  png_read_update_info(job->png, job->info);
  job->rowBytes = png_get_rowbytes(job->png, job->info);
  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  // Pixels per metre times 0.0254 gives pixels per inch: 3,780 becomes 96.012. Without a usable
  // metre-based pHYs chunk the default of 96 stays.
  if (png_get_pHYs(job->png, job->info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER && resX > 0 && resY > 0)
    job->dpiX = resX * 0.0254, job->dpiY = resY * 0.0254;
  return true;
}

bool ReadRows(PngJob* job, png_bytep* rows) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_image(job->png, rows);
  return true;
}

int FileChannels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

// Deflate expands one byte into at most 1,032.
constexpr uint64_t kMaxInflateRatio = 1032;

}  // namespace

DecodedImage DecodePng(std::span<const uint8_t> data) {
  PngJob job;
  job.data = data.data(), job.size = data.size();
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, OnError, OnWarning);
  if (!job.png) ThrowInvalidOperation("libpng could not start a reader.");
  job.info = png_create_info_struct(job.png);
  if (!job.info) ThrowInvalidOperation("libpng could not start a reader.");
  if (!ReadHeader(&job)) ThrowFileFormat(std::string("The PNG data is corrupt: ") + job.message + ".");

  const int32_t w = int32_t(job.width), h = int32_t(job.height);
  const uint64_t fileBits = uint64_t(job.width) * uint64_t(job.height) * uint64_t(FileChannels(job.colorType) * job.bitDepth);
  // ReadHeader stopped at the first image data, so size - pos is about what can still be inflated.
  // A 1-bit grey image of 8,000 x 8,000 needs 8,000,000 bytes; with 5,000 left the limit is 5,000
  // * 1,032 + 4,096 = 5,164,096, so it is refused before its pixels are allocated.
  if (fileBits / 8 > uint64_t(job.size - job.pos) * kMaxInflateRatio + 4096)
    ThrowFileFormat("The PNG data is corrupt: " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels need more data than the file holds.");
  DecodedImage image;
  image.width = w, image.height = h;
  image.format = job.colorType == PNG_COLOR_TYPE_PALETTE ? PixelFormats::Indexed8
                 : job.alpha                             ? PixelFormats::Bgra32
                                                         : PixelFormats::Bgr24;
  image.stride = AlignedStride(w, h, image.format);
  if (uint64_t(image.stride) * uint64_t(h) > DecodeBudgetBytes()) ThrowOverflow("The PNG image is larger than the decoding budget.");
  // libpng writes rowBytes into each row, so that size must match the chosen format before it gets
  // the buffers. A Bgra32 row of 5 pixels has to be 20 bytes.
  if (job.rowBytes != size_t(w) * size_t(image.format.BitsPerPixel() / 8))
    ThrowFileFormat("The PNG data is corrupt: unexpected row size " + std::to_string(job.rowBytes) + ".");
  if (image.format == PixelFormats::Indexed8) {
    std::vector<Color> colors;
    for (int i = 0; i < job.paletteCount; ++i)
      colors.push_back(Color::FromArgb(job.paletteAlpha[i], job.palette[i].red, job.palette[i].green, job.palette[i].blue));
    image.palette = std::make_shared<BitmapPalette>(std::move(colors));
  }
  image.dpiX = job.dpiX, image.dpiY = job.dpiY;
  image.pixels.assign(size_t(image.stride) * size_t(h), 0);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  // These pointers lead into image.pixels, which must not be resized until ReadRows is done.
  for (int32_t y = 0; y < h; ++y) rows[size_t(y)] = image.pixels.data() + size_t(y) * size_t(image.stride);
  if (!ReadRows(&job, rows.data())) ThrowFileFormat(std::string("The PNG data is corrupt: ") + job.message + ".");
  return image;
}

}  // namespace wpf_detail
