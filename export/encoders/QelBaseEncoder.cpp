/*
 * Stores only the picture size and accepts any settings unchecked.
 */
#include "export/encoders/QelBaseEncoder.h"

bool TQelBaseEncoder::Init(TQelEncoderParams params) {
  ui32Width = params.ui32Width;
  ui32Height = params.ui32Height;
  return true;
}
