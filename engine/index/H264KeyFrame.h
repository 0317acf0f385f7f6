// Finding key frames in H.264 samples without a sync-sample table: the first coded slice
// of a length-prefixed sample decides.
#pragma once
#include <cstddef>
#include <cstdint>

// Bits most significant first; a bit past the end reads as 0 and still advances.
class H264BitReader {
 public:
  H264BitReader(const uint8_t* data, size_t size);
  uint32_t ReadBits(unsigned n);  // n <= 32
  // Unsigned Exp-Golomb. False when the code is invalid: no 1 bit within 32 leading zeros
  // (the value would not fit in 32 bits) or the data ends before the 1 bit.
  bool ReadUE(uint32_t& value);
  bool AtEnd() const { return pCurrent >= pEnd; }

 private:
  uint32_t ReadBit();
  const uint8_t* pCurrent;
  unsigned uBitsLeft;  // unread bits of *pCurrent, 8 down to 1
  const uint8_t* pEnd;
};

enum class TH264KeyFrameResult {
  KeyFrame,           // first slice is an I slice
  NotKeyFrame,        // first slice is a P or B slice
  UnsupportedSlice,   // SP, SI or an invalid slice_type
  NoSlice,            // the walk reached the end of the sample without a coded slice
  MalformedNal,       // a length prefix that runs past the sample, a zero-length unit
  BadLengthSize,      // the NAL length size is not 1 to 4
};

// Walks the NAL units of one sample (each prefixed by a big-endian length of nalLengthSize
// bytes) to its first coded slice (types 1 and 5) and classifies its slice_type.
// sliceType receives the value read when a slice was found.
TH264KeyFrameResult ClassifyH264Sample(const uint8_t* data, size_t size, uint32_t nalLengthSize,
                                       uint32_t* sliceType = nullptr);
