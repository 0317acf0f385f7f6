// The import of an animated GIF into the engine's animated-image stream: the GIF's frames composited
// as its disposal methods prescribe, each turned, mirrored and faded into one output frame.
//
// The stream: a 16-byte header (frame count, width, height, stride = width x 4, little-endian), the
// frames as top-down rows of straight-alpha BGRA, then one delay in ms per frame.
#pragma once
#include <cstdint>
#include <memory>

#include "managed/QelEditorCore.h"
#include "platform/wpf/WpfImaging.h"

namespace System::IO {
class Stream;
}

namespace QelPlayerCore::objects {

// Decodes source from its start and renders every frame into a width x height rectangle turned by
// rotationDegrees (clockwise) about its centre, mirrored about the centre of its bounding box and
// drawn with opacity; every output frame has the size of that bounding box (cut to whole pixels).
// Each frame's delay is its control block's, in ms, or 100 when it has none or 0.
//
// True with the whole stream in output (positioned at its end) and the GIF's frame count in
// frameCount. False, with output null and frameCount 0, for a null source, a GIF without frames, or
// when progress (called with 0, after each frame and at the end, each with the frame count) answers
// false: a cut stream is never handed out. Throws ArgumentException for a size that is not positive
// or an opacity or angle that is not finite; OverflowException before allocating anything when the
// stream would pass 2^32 - 1 bytes (the engine checks its length in 32 bits) or a canvas or frame
// would pass the renderer's 2^31 - 1; NotSupportedException for data that is not a GIF or for a side
// of the rectangle, the output or the GIF's screen past the renderer's 32767 pixels;
// System::IO::FileFormatException for a corrupt GIF; the stream's exceptions for the source. When it
// throws, output and frameCount are as they were.
QEL_EXPORT bool CreateFinalImageFromGifStream(const std::shared_ptr<System::IO::Stream>& source, int32_t width,
                                              int32_t height, double opacity, double rotationDegrees,
                                              bool flipHorizontally, bool flipVertically,
                                              std::shared_ptr<System::IO::Stream>& output, uint32_t& frameCount,
                                              TProgressEvent progress);

// The bitmap as Bgra32 (straight alpha); ArgumentNullException for null.
QEL_EXPORT std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> ConvertBitmapToCorrectFormat(
    const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& bitmap);

// 16 + frames x (rows x stride + 4): the length of an animated-image stream, or OverflowException when
// it does not fit in 32 bits.
QEL_EXPORT uint32_t AnimatedStreamBytes(uint64_t frames, uint64_t rows, uint64_t stride);

}  // namespace QelPlayerCore::objects
