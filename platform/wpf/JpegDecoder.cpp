// JPEG through libjpeg-turbo into Bgr24 (grey and colour alike; CMYK and YCCK are converted). libjpeg leaves
// by longjmp, so the functions that call it hold nothing with a destructor; the state lives in a JpegJob.
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <climits>
#include <string>

#include "platform/wpf/WpfInternal.h"

namespace wpf_detail {

namespace {

struct JpegJob {
  jpeg_decompress_struct cinfo = {};
  jpeg_error_mgr err = {};
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;

  ~JpegJob() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void OnFatal(j_common_ptr c) {
  auto* job = static_cast<JpegJob*>(c->client_data);
  c->err->format_message(c, job->message);
  std::longjmp(job->jump, 1);
}

// libjpeg only warns when the data ends early and then pads the picture with grey; that is a cut file here.
// Other warnings (extra bytes between markers and the like) are let through, as viewers do.
void OnMessage(j_common_ptr c, int level) {
  if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF) OnFatal(c);
}

bool ReadHeader(JpegJob* job, const uint8_t* data, size_t size) {
  if (setjmp(job->jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  job->created = true;
  jpeg_mem_src(&job->cinfo, data, (unsigned long)size);
  jpeg_read_header(&job->cinfo, TRUE);
  return true;
}

bool Decompress(JpegJob* job, uint8_t* pixels, int32_t stride, uint8_t* cmykRow) {
  if (setjmp(job->jump)) return false;
  jpeg_decompress_struct& c = job->cinfo;
  jpeg_start_decompress(&c);
  const int needed = cmykRow ? 4 : 3;
  if (c.output_components != needed) {
    std::snprintf(job->message, sizeof(job->message), "%d components where %d were expected", c.output_components, needed);
    return false;
  }
  const bool inverted = c.saw_Adobe_marker;  // Adobe writes CMYK with the inks inverted
  while (c.output_scanline < c.output_height) {
    uint8_t* row = pixels + size_t(c.output_scanline) * size_t(stride);
    JSAMPROW target = cmykRow ? cmykRow : row;
    if (jpeg_read_scanlines(&c, &target, 1) != 1) {
      std::snprintf(job->message, sizeof(job->message), "no more scanlines at %u", c.output_scanline);
      return false;
    }
    if (!cmykRow) continue;
    for (JDIMENSION x = 0; x < c.output_width; ++x) {
      const uint8_t* s = cmykRow + size_t(x) * 4;
      const uint32_t k = inverted ? s[3] : 255u - s[3];
      for (int i = 0; i < 3; ++i) {
        const uint32_t ink = inverted ? s[i] : 255u - s[i];
        row[size_t(x) * 3 + size_t(2 - i)] = MulDiv255(ink, k);  // C, M, Y give R, G, B
      }
    }
  }
  return true;
}

}  // namespace

DecodedImage DecodeJpeg(std::span<const uint8_t> data) {
  JpegJob job;
  job.cinfo.err = jpeg_std_error(&job.err);
  job.err.error_exit = OnFatal;
  job.err.emit_message = OnMessage;
  job.cinfo.client_data = &job;
  if (!ReadHeader(&job, data.data(), data.size())) ThrowFileFormat(std::string("The JPEG data is corrupt: ") + job.message + ".");

  jpeg_decompress_struct& c = job.cinfo;
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  c.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  if (c.image_width == 0 || c.image_height == 0 || c.image_width > INT32_MAX || c.image_height > INT32_MAX)
    ThrowFileFormat("The JPEG data is corrupt: an empty picture.");
  DecodedImage image;
  image.width = int32_t(c.image_width), image.height = int32_t(c.image_height);
  image.format = PixelFormats::Bgr24;
  image.stride = AlignedStride(image.width, image.height, image.format);
  const uint64_t bytes = uint64_t(image.stride) * uint64_t(image.height);
  if (bytes > DecodeBudgetBytes()) ThrowOverflow("The JPEG image is larger than the decoding budget.");
  // Progressive pictures keep their coefficients whole; bound that memory by the same budget.
  const uint64_t coefficientBudget = DecodeBudgetBytes() * 4;
  c.mem->max_memory_to_use = long(coefficientBudget > uint64_t(LONG_MAX) ? LONG_MAX : coefficientBudget);
  if (c.density_unit == 1 && c.X_density > 0 && c.Y_density > 0)
    image.dpiX = c.X_density, image.dpiY = c.Y_density;
  else if (c.density_unit == 2 && c.X_density > 0 && c.Y_density > 0)
    image.dpiX = c.X_density * 2.54, image.dpiY = c.Y_density * 2.54;
  image.pixels.assign(size_t(bytes), 0);
  std::vector<uint8_t> cmykRow(cmyk ? size_t(image.width) * 4 : 0);
  if (!Decompress(&job, image.pixels.data(), image.stride, cmyk ? cmykRow.data() : nullptr))
    ThrowFileFormat(std::string("The JPEG data is corrupt: ") + job.message + ".");
  return image;
}

}  // namespace wpf_detail
