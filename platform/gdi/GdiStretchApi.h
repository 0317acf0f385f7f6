// StretchDIBits and the stretch mode of a device context, over the software blits of this layer.
//
// Destinations: a window's device context (the stretched block is presented into the window's client
// area, clipped to it) or a memory context with a 32-bit DIB section selected. Sources: 32-bit DIBs
// (BI_RGB, or BI_BITFIELDS with the standard masks), bottom-up or top-down.
//
// The source rectangle follows Windows: for a bottom-up DIB ySrc counts from the bottom row; for a
// top-down DIB it does too, except in an unstretched copy from the origin (source at 0, 0 with the
// destination's size), where it counts from the top.
#pragma once
#include <cstdint>

#include "platform/gdi/GdiApi.h"

// Stretch modes. HALFTONE averages the covered source area when shrinking and interpolates linearly
// between pixel centres when enlarging; the others take the nearest pixel.
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define STRETCH_ANDSCANS BLACKONWHITE
#define STRETCH_DELETESCANS COLORONCOLOR
#define STRETCH_HALFTONE HALFTONE

#define SRCCOPY 0x00CC0020u

// Returns the previous mode (BLACKONWHITE for a context never set), 0 for a bad context or mode.
int SetStretchBltMode(HDC hdc, int mode);
int GetStretchBltMode(HDC hdc);

// Returns the number of source scan lines (the DIB's height) or 0 on failure (GetLastError set:
// ERROR_INVALID_HANDLE for an unknown context, ERROR_INVALID_PARAMETER for an unsupported format,
// operation, negative (mirroring) size or a source rectangle outside the DIB).
int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                  int SrcHeight, const void* lpBits, const BITMAPINFO* lpbmi, UINT iUsage, DWORD rop);
