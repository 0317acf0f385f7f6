// The Video for Windows DrawDib calls: draw 32-bit RGB DIBs or packed 4:2:2 images (YUY2, UYVY) into a
// device context, converting them with the BT.601 limited-range equations the engine's colour
// converter uses and stretching them like StretchDIBits (halftone with DDF_HALFTONE).
#pragma once
#include <cstdint>

#include "platform/gdi/GdiApi.h"

struct TQelDrawDibHandle;
using HDRAWDIB = TQelDrawDibHandle*;

#define DDF_SAME_HDC 0x0004u
#define DDF_SAME_DRAW 0x0008u
#define DDF_HALFTONE 0x1000u

// FourCCs of the packed formats.
#define QEL_FOURCC_YUY2 0x32595559u
#define QEL_FOURCC_UYVY 0x59565955u

HDRAWDIB DrawDibOpen();
BOOL DrawDibClose(HDRAWDIB hdd);
// Checks the format and prepares the context for it; FALSE (GetLastError ERROR_INVALID_PARAMETER) for
// a format that cannot be drawn or sizes that do not fit it.
BOOL DrawDibBegin(HDRAWDIB hdd, HDC hdc, int dxDst, int dyDst, const BITMAPINFOHEADER* lpbi, int dxSrc, int dySrc,
                  UINT wFlags);
BOOL DrawDibEnd(HDRAWDIB hdd);
// A destination size of -1 takes the one given to DrawDibBegin, a source size of -1 the image's. The
// source rectangle counts from the image's top row. lpbi null: the format given to DrawDibBegin.
BOOL DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xDst, int yDst, int dxDst, int dyDst, const BITMAPINFOHEADER* lpbi,
                 const void* lpBits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT wFlags);
