// Conversion of 32-bit B, G, R, A pictures to planar I420 for the H.264 encoder.
// The plain and the SSE2 path follow different rules on purpose (the SSE2 path averages chroma
// over each 2 x 2 block and truncates Y); which one runs depends only on the processor.
#pragma once
#include <cstdint>

// Asks the processor once whether it has SSE2; later calls do nothing.
void ProbeSSE2();
// True once ProbeSSE2 has run.
bool SSE2WasProbed();
// The probe's answer, unless tests forced the plain path.
bool I420ConversionUsesSSE2();
// Test hook: force the plain converter whatever the processor has.
void SetI420ConversionForcePlain(bool bForce);

// height < 0: convert -height rows, reading the source from its last row backwards, so that a
// bottom-up picture comes out upright. Chroma planes are (width + 1) / 2 x (rows + 1) / 2.
void ConvertFrameToI420(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                        int srcStride, int yStride, int uvStride);
void ConvertFrameToI420SSE2(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                            int srcStride, int yStride, int uvStride);
// ProbeSSE2, then the converter the processor (or the hook) calls for.
void ConvertFrameToI420Chosen(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                              int srcStride, int yStride, int uvStride);
