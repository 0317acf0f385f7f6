// The part of GDI+ that the animated GIF writer uses: bitmaps, locking, stretching, optimal
// palettes with error-diffusion dithering, image properties, and a GIF encoder that saves one
// image or a multi-frame file (first image, added images, flush). Backed by giflib and
// libimagequant. Results are GDI+ statuses; files are created with the process umask.
// After the first frame the encoder stores only the rectangle whose colours changed, unchanged
// pixels in it transparent where an index is free; decoders show the same pictures.
#pragma once
#include <cstdint>

namespace Gdiplus {

enum GpStatus : int32_t {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,  // a file could not be created or written
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  GdiplusNotInitialized = 18,
};

using PixelFormat = int32_t;
constexpr PixelFormat PixelFormat8bppIndexed = 0x00030803;
constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;

using ARGB = uint32_t;
using PROPID = uint32_t;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using CLSID = GUID;
bool operator==(const GUID& a, const GUID& b);

struct GdiplusStartupInput {
  uint32_t GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  int32_t SuppressBackgroundThread = 0;
  int32_t SuppressExternalCodecs = 0;
};

GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(uintptr_t token);

// The encoder list: records first, their texts after them in the same caller buffer.
struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const char16_t* CodecName;
  const char16_t* DllName;
  const char16_t* FormatDescription;
  const char16_t* FilenameExtension;
  const char16_t* MimeType;
  uint32_t Flags;
  uint32_t Version;
  uint32_t SigCount;
  uint32_t SigSize;
  const uint8_t* SigPattern;
  const uint8_t* SigMask;
};
GpStatus GdipGetImageEncodersSize(uint32_t* numEncoders, uint32_t* size);
GpStatus GdipGetImageEncoders(uint32_t numEncoders, uint32_t size, ImageCodecInfo* encoders);

struct GpImage;
using GpBitmap = GpImage;
struct GpGraphics;

// scan0 null: the bitmap owns zeroed pixels (stride ignored). Rows are top-down.
GpStatus GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, PixelFormat format, uint8_t* scan0,
                                   GpBitmap** bitmap);
GpStatus GdipDisposeImage(GpImage* image);
GpStatus GdipGetImageWidth(GpImage* image, uint32_t* width);
GpStatus GdipGetImageHeight(GpImage* image, uint32_t* height);
GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);

struct GpRect {
  int32_t X, Y, Width, Height;
};
enum ImageLockMode : uint32_t { ImageLockModeRead = 1, ImageLockModeWrite = 2 };
struct BitmapData {
  uint32_t Width;
  uint32_t Height;
  int32_t Stride;
  Gdiplus::PixelFormat PixelFormat;
  void* Scan0;
  uintptr_t Reserved;
};
// Only the bitmap's own format can be locked; the lock hands out the bitmap's memory.
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, uint32_t flags, PixelFormat format,
                            BitmapData* lockedData);
GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* lockedData);

GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics);
GpStatus GdipDeleteGraphics(GpGraphics* graphics);
// Stretches the whole image into the rectangle (bilinear), clipped to the target.
GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, int32_t x, int32_t y, int32_t width, int32_t height);

// Count holds the number of entries the caller made room for; GdipInitializePalette sets it to the
// number it filled.
struct ColorPalette {
  uint32_t Flags;
  uint32_t Count;
  ARGB Entries[1];
};
enum PaletteType : int32_t { PaletteTypeCustom = 0, PaletteTypeOptimal = 1 };
enum DitherType : int32_t { DitherTypeNone = 0, DitherTypeSolid = 1, DitherTypeErrorDiffusion = 9 };
GpStatus GdipInitializePalette(ColorPalette* palette, PaletteType paletteType, int32_t optimalColors,
                               int32_t useTransparentColor, GpBitmap* bitmap);
// Converts a 32-bit bitmap to 8-bit indexes into the given palette. GIF keeps no partial alpha, so
// pixels are taken as opaque.
GpStatus GdipBitmapConvertFormat(GpBitmap* bitmap, PixelFormat format, DitherType ditherType, PaletteType paletteType,
                                 ColorPalette* palette, float alphaThresholdPercent);
// The palette of an 8-bit bitmap (Count must make room for 256).
GpStatus GdipGetImagePalette(GpImage* image, ColorPalette* palette, int32_t size);

constexpr PROPID PropertyTagFrameDelay = 0x5100;  // LONG per frame, hundredths of a second
constexpr PROPID PropertyTagLoopCount = 0x5101;   // SHORT, 0 repeats forever
constexpr uint16_t PropertyTagTypeShort = 3;
constexpr uint16_t PropertyTagTypeLong = 4;
struct PropertyItem {
  PROPID id;
  uint32_t length;  // bytes at value
  uint16_t type;
  void* value;
};
GpStatus GdipSetPropertyItem(GpImage* image, const PropertyItem* item);

extern const GUID EncoderSaveFlag;
enum EncoderValue : uint32_t {
  EncoderValueMultiFrame = 18,
  EncoderValueLastFrame = 19,
  EncoderValueFlush = 20,
  EncoderValueFrameDimensionTime = 21,
};
constexpr uint32_t EncoderParameterValueTypeLong = 4;
struct EncoderParameter {
  GUID Guid;
  uint32_t NumberOfValues;
  uint32_t Type;
  void* Value;
};
struct EncoderParameters {
  uint32_t Count;
  EncoderParameter Parameter[1];
};

// With EncoderValueMultiFrame the file stays open on the image for GdipSaveAddImage and is
// completed by GdipSaveAdd with EncoderValueFlush; without parameters one image is written.
// A file that cannot be created or written gives Win32Error; after a write error every later call
// on that file fails too.
GpStatus GdipSaveImageToFile(GpImage* image, const char16_t* filename, const CLSID* clsidEncoder,
                             const EncoderParameters* params);
GpStatus GdipSaveAddImage(GpImage* image, GpImage* newImage, const EncoderParameters* params);
GpStatus GdipSaveAdd(GpImage* image, const EncoderParameters* params);

}  // namespace Gdiplus
