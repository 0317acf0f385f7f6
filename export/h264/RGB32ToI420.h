// Conversion of 32-bit B, G, R, A pictures to planar I420 for the H.264 encoder.
// The plain and the SSE2 path follow different rules on purpose (the SSE2 path averages chroma
// over each 2 x 2 block and truncates Y); which one runs depends only on the processor. The AVX2 path
// gives exactly the SSE2 path's bytes, its leftover columns and rows included.
#pragma once
#include <cstdint>

// Asks the processor once whether it has SSE2 and AVX2; later calls do nothing.
void ProbeSSE2();
// True once ProbeSSE2 has run.
bool SSE2WasProbed();
// The probe's answer, unless tests forced the plain path. Also true when the AVX2 path runs: it keeps
// the SSE2 rule.
bool I420ConversionUsesSSE2();
// The probe's AVX2 answer, whatever the hooks say.
bool I420ConversionHasAVX2();
// True when the chosen converter is the AVX2 one: the processor has it and no hook holds it back.
bool I420ConversionUsesAVX2();
// Test hook: force the plain converter whatever the processor has.
void SetI420ConversionForcePlain(bool bForce);
// Test hook: keep to the SSE2 converter on a processor with AVX2 (the plain hook still wins).
void SetI420ConversionForceSSE2(bool bForce);

// height < 0: convert -height rows, reading the source from its last row backwards, so that a
// bottom-up picture comes out upright. Chroma planes are (width + 1) / 2 x (rows + 1) / 2.
void ConvertFrameToI420(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                        int srcStride, int yStride, int uvStride);
void ConvertFrameToI420SSE2(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                            int srcStride, int yStride, int uvStride);
// Needs a processor with AVX2 (I420ConversionHasAVX2).
void ConvertFrameToI420AVX2(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                            int srcStride, int yStride, int uvStride);
// ProbeSSE2, then the converter the processor (or the hook) calls for.
void ConvertFrameToI420Chosen(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                              int srcStride, int yStride, int uvStride);
