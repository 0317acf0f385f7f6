// Conversion of MP4 H.264 samples (NAL units each preceded by a big-endian length) into the
// Annex-B form the decoders take: SEI units dropped, a 4-byte start code before the first unit
// written and 3-byte codes before later ones. A unit whose length runs past the sample ends it.
#pragma once
#include <cstdint>

// Exact byte count that ConvertToAnnexB writes for this sample. With nalLengthSize 0 the bytes
// are already Annex-B and are copied unchanged. Units of 1- or 2-byte lengths grow by up to
// 2 bytes each, so the result can exceed the sample size.
uint32_t AnnexBConvertedSize(const uint8_t* data, uint32_t size, uint32_t nalLengthSize);

// Writes the converted sample into out and returns the bytes written. Never writes more than
// capacity: when the result does not fit, nothing is written and 0 is returned.
uint32_t ConvertToAnnexB(const uint8_t* data, uint32_t size, uint32_t nalLengthSize, uint8_t* out,
                         uint32_t capacity);
