/*
 * Turns timed pictures and PCM into one MP4 file. TQelOpenh264Encoder checks settings and picture
 * buffers and forwards to TOpenH264BaseEncoder, which does the work. There a picture is placed by
 * the constant frame rate rule, converted to I420, encoded and gathered into one buffer for the
 * muxer, while PCM goes through the AAC codec in blocks, with silence filling gaps. Init has to
 * succeed before data is accepted, and Done ends the object for good. Losses along the way are
 * remembered in bLost, so the final answer covers the whole export.
 */
#include "export/encoders/QelOpenh264Encoder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/audio/IntelAAC.h"
#include "export/h264/ConstantFrameRate.h"
#include "export/h264/OpenH264EncoderBridge.h"
#include "export/h264/RGB32ToI420.h"
#include "export/mux/MP4Muxer.h"
#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"

namespace {

// Indexed by quality: 0 gives 18, 4 gives 30, 9 gives 40. A larger quantiser means a coarser
// picture and fewer bytes. H.264 allows 0 to 51 for 8-bit video, the limit Init checks.
constexpr uint32_t kQPByQuality[10] = {18, 24, 26, 28, 30, 32, 34, 36, 38, 40};
constexpr uint32_t kAACFrameSamples = TMP4Muxer::kAACFrameSamples;
// Far beyond any movie; keeps the sample arithmetic of the silence padding in range.
constexpr int64_t kMaxAudioTimeMs = int64_t(1) << 40;

// The plane pointers stay null until Init allocates the buffers, and the kNoPictureTime stamp
// marks a picture that has not been encoded yet.
TOpenH264SourcePicture EmptyPicture() {
  TOpenH264SourcePicture p;
  std::memset(&p, 0, sizeof p);
  p.i32ColorFormat = ORVENC_COLOR_FORMAT_I420;
  p.i64TimeStampMs = TOpenH264BaseEncoder::kNoPictureTime;
  return p;
}

// Removes an earlier export (or a link) at the target. Never a device such as /dev/null: run as
// root, unlinking it would break the machine.
void DeleteExistingFile(const std::u16string& fileName) {
  std::string path;
  struct stat st {};
  // lstat examines a link itself, not its target, so a link is recognised even when it points at a
  // device or at nothing. A name that cannot be converted deletes nothing.
  if (!Utf16ToUtf8Strict(fileName, path) || lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return;
  DeleteFileW(fileName.c_str());
}

}  // namespace

// ---- TOpenH264BaseEncoder

TOpenH264BaseEncoder::TOpenH264BaseEncoder()
    : LogCallback(OpenH264EncoderLogCallback), Params(OrvencDefaultEncoderParams()) {
  SourcePictures[0] = EmptyPicture();
  SourcePictures[1] = EmptyPicture();
  pBridge = new TOpenH264EncoderBridge(LogCallback);
}

// After an explicit Done this only returns the stored answer, so nothing is released twice.
TOpenH264BaseEncoder::~TOpenH264BaseEncoder() { Done(); }

bool TOpenH264BaseEncoder::IsUsable() const { return pBridge != nullptr && pBridge->bUsable; }

uint32_t TOpenH264BaseEncoder::QPForQuality(uint32_t quality) { return quality < 10 ? kQPByQuality[quality] : 0; }

void TOpenH264BaseEncoder::FreePictures() {
  for (int i = 0; i < 2; ++i) {
    std::free(PictureBuffers[i]);
    PictureBuffers[i] = nullptr;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(NalBuffers[i]);
    NalBufferSizes[i] = 0;
    // Also drops the plane pointers, which lead into the buffer just freed.
    SourcePictures[i] = EmptyPicture();
  }
}

bool TOpenH264BaseEncoder::Init(const std::u16string& fileName, uint32_t width, uint32_t height, uint32_t fps,
                                uint32_t qp, bool bAudio, uint32_t sampleSize, uint32_t channels, uint32_t frequency,
                                uint32_t audioBitrate) {
  // pConstantFrameRate is created as soon as the settings pass, so it marks the attempt: refused
  // settings leave room for another call, a later failure does not.
  if (!IsUsable() || pConstantFrameRate != nullptr || bDone) return false;  // once per object
  // Refused before the file is touched: a refused export must not delete what is there.
  if (!TConstantFrameRate::IsValidFrameRate(fps) || width == 0 || height == 0 || width > 65535 || height > 65535 ||
      qp > 51) {
    LogError("%s invalid settings: %u x %u, fps %u, qp %u", "TOpenH264BaseEncoder::Init", width, height, fps, qp);
    return false;
  }
  if (bAudio && (sampleSize != 16 || channels == 0 || channels > 8 || frequency == 0)) {
    LogError("%s invalid audio format: size %u, channels %u, freq %u", "TOpenH264BaseEncoder::Init", sampleSize,
             channels, frequency);
    return false;
  }

  pConstantFrameRate = new TConstantFrameRate(fps);

  Params.i32Width = int32_t(width);
  Params.i32Height = int32_t(height);
  Params.i32UsageType = 0;
  Params.fFrameRate = float(fps);
  Params.i32LayerCount = 1;
  Params.i32IntraPeriod = 256;
  std::memset(Params.ai32Reserved28, 0, sizeof Params.ai32Reserved28);
  std::memset(Params.aui8Flags40, 0, sizeof Params.aui8Flags40);
  Params.i32Value48 = 2;
  Params.i32Value52 = 30;
  Params.i32Value56 = 0;
  std::memset(Params.aui8Flags60, 0, sizeof Params.aui8Flags60);
  std::memset(Params.aui8Reserved64, 0, sizeof Params.aui8Reserved64);
  Params.i32Value76 = -1;
  Params.i32TargetBitrate = 0;
  Params.i32MaxBitrate = 0;
  // The upper and lower limits are equal, so the quantiser cannot move away from qp to meet a
  // bitrate.
  Params.i32MaxQp = int32_t(qp);
  Params.i32MinQp = int32_t(qp);
  Params.i32Value96 = 1;
  Params.i32LayerWidth = int32_t(width);
  Params.i32LayerHeight = int32_t(height);
  Params.fLayerFrameRate = float(fps);
  // In H.264, profile_idc 66 is Baseline, which has no B slices.
  Params.i32ProfileIdc = 66;
  Params.i32LayerQp = int32_t(qp);
  Params.i32LayerBitrate = 0;
  Params.i32LayerMaxBitrate = 0;
  Params.i32Value128 = 1;
  Params.i32Value132 = 1500;
  Params.i32ThreadCount = 4;
  Params.i32Value140 = 960;
  Params.i32Value292 = 0;
  Params.i32Value296 = 0;
  Params.i32ColorFormat = ORVENC_COLOR_FORMAT_I420;
  if (!pBridge->SetupOpenH264Params(pBridge->hEncoder, &Params)) {
    LogError("%s SetupOpenH264Params failed for %u x %u", "TOpenH264BaseEncoder::Init", width, height);
    return false;
  }

  // Each picture: Y rows, then U rows, then V rows, all `stride` apart.
  const uint64_t stride = (uint64_t(width) + 63) / 64 * 64;
  // Rounded up so that an odd height keeps its last chroma row: 1080 rows give 540, 1081 give 541.
  const uint64_t chromaRows = (uint64_t(height) + 1) / 2;
  // The chroma planes use the full luma stride, which makes them larger than they need to be but
  // keeps one stride for all three. For 1366 x 768 the stride is 1408, and 1408 * (768 + 2 * 384)
  // gives 2162688 bytes.
  const uint64_t bytes = stride * (uint64_t(height) + 2 * chromaRows);
  for (int i = 0; i < 2; ++i) {
    // aligned_alloc expects a size that is a multiple of the alignment, hence the rounding to 64.
    PictureBuffers[i] = static_cast<uint8_t*>(std::aligned_alloc(64, size_t((bytes + 63) / 64 * 64)));
    bool bOutput = true;
    try {
      NalBuffers[i].resize(kOutputBufferBytes);
    } catch (const std::bad_alloc&) {
      bOutput = false;
    }
    // One allocation reports failure with null, the other with an exception; both end here, and
    // FreePictures also releases what an earlier pass of the loop obtained.
    if (PictureBuffers[i] == nullptr || !bOutput) {
      LogError("%s out of memory for %I64u picture bytes", "TOpenH264BaseEncoder::Init", (unsigned long long)bytes);
      FreePictures();
      return false;
    }
    NalBufferSizes[i] = kOutputBufferBytes;
    TOpenH264SourcePicture& p = SourcePictures[i];
    p.i32ColorFormat = ORVENC_COLOR_FORMAT_I420;
    p.ai32Stride[0] = p.ai32Stride[1] = p.ai32Stride[2] = int32_t(stride);
    p.ai32Stride[3] = 0;
    p.apData[0] = PictureBuffers[i];
    // U starts after `height` luma rows and V after another chromaRows rows.
    p.apData[1] = PictureBuffers[i] + stride * height;
    p.apData[2] = PictureBuffers[i] + stride * (height + chromaRows);
    p.apData[3] = nullptr;
    p.i32Width = int32_t(width);
    p.i32Height = int32_t(height);
    p.i64TimeStampMs = kNoPictureTime;
  }

  if (bAudio) {
    pAACEncoder = new TIntelAACEnc();
    if (!pAACEncoder->Init(uint16_t(sampleSize), uint16_t(channels), frequency, audioBitrate)) {
      LogError("%s unable to init the AAC encoder", "TOpenH264BaseEncoder::Init");
      return false;
    }
    ui32AudioFrequency = frequency;
    // For 16-bit stereo this is 2 * (16 / 8) = 4 bytes.
    ui32AudioFrameBytes = channels * (sampleSize / 8);
    SilentBlock.assign(size_t(kAACFrameSamples) * ui32AudioFrameBytes, 0);
    // AddAudio feeds the codec blocks of up to this size, so its input block must hold a whole
    // one.
    if (pAACEncoder->InputBlockSize() < SilentBlock.size()) {
      LogError("%s AAC input block of %u bytes", "TOpenH264BaseEncoder::Init", pAACEncoder->InputBlockSize());
      return false;
    }
  }

  // Left until the H.264 and AAC setups have succeeded, so a failure in either keeps an earlier
  // export in place.
  DeleteExistingFile(fileName);
  pMuxer = new TMP4Muxer(fileName, true, int32_t(width), int32_t(height), int32_t(fps), bAudio ? 1 : 0,
                         int32_t(sampleSize), int32_t(channels), int32_t(frequency), nullptr, nullptr, true, false);
  if (FAILED(pMuxer->Status())) {
    LogError("%s the output file was not created", "TOpenH264BaseEncoder::Init");
    return false;
  }
  // The AAC codec's output begins with one frame of priming before the first sound it was given.
  if (bAudio) pMuxer->SetAudioPrimingSamples(kAACFrameSamples);
  // Set last, because EncodeFrame, AddAudio and the draining in Done all rely on it to mean that
  // the codecs and the muxer exist.
  bInitialized = true;
  return true;
}

bool TOpenH264BaseEncoder::EncodeFrame(int64_t timeMs, const uint8_t* pixels, uint32_t stride, bool bFlip) {
  // IsUsable has to come first: Done sets pBridge to null, and the next test dereferences it.
  if (!IsUsable() || !pBridge->OpenH264WasInit(pBridge->hEncoder) || !bInitialized || bDone) {
    LogCallback(u"Encoder was not initialized.");
    return false;
  }
  // The previous picture's stamp is the time it was last encoded at, repeats included, because
  // EncodePicture updates it on each call.
  const TCFRPlacement place =
      pConstantFrameRate->PlacePicture(timeMs, bHavePrevious, SourcePictures[ui32PreviousPicture].i64TimeStampMs);
  if (place.bDrop) return true;
  bool ok = true;
  // Repeats encode the previous picture again to fill the frames before the new one, so they go
  // first to keep the times in order. A failed repeat does not keep the new picture from being
  // encoded.
  for (int32_t i = 1; i <= place.i32Repeats; ++i) {
    if (!EncodePicture(ui32PreviousPicture, place.RepeatTimeMs(i))) ok = false;
  }
  const TOpenH264SourcePicture& cur = SourcePictures[ui32CurrentPicture];
  const int h = int(Params.i32Height);
  // The sign of the height carries the row order: bottom-up pictures go in as -h, top-down ones as
  // h.
  ConvertFrameToI420Chosen(pixels, cur.apData[0], cur.apData[1], cur.apData[2], int(Params.i32Width), bFlip ? h : -h,
                           int(stride), cur.ai32Stride[0], cur.ai32Stride[1]);
  if (!EncodePicture(ui32CurrentPicture, place.i64TimeMs)) ok = false;
  bHavePrevious = true;
  // The picture just encoded has to stay intact for later repeats, so the next conversion goes
  // into the other buffer. After the first picture, current is 1 and previous is 0.
  std::swap(ui32CurrentPicture, ui32PreviousPicture);
  return ok;
}

bool TOpenH264BaseEncoder::EncodePicture(uint32_t index, int64_t timeMs) {
  if (index > 1 || pMuxer == nullptr) return false;
  TOpenH264SourcePicture& pic = SourcePictures[index];
  // The stamp stays on the picture after encoding; the next EncodeFrame reads it to place its own
  // picture.
  pic.i64TimeStampMs = timeMs;
  TOpenH264FrameInfo info;
  std::memset(&info, 0, sizeof info);
  const int32_t rc = pBridge->EncodeOpenH264Frame(pBridge->hEncoder, &pic, &info);
  if (rc != 0) {
    LogError("%s EncodeOpenH264Frame error %d at %I64d", "TOpenH264BaseEncoder::EncodePicture", int(rc),
             (long long)timeMs);
    bLost = true;
    return false;
  }
  if (info.i32FrameType == OrvencFrameSkip) return false;  // the library chose to write nothing
  // Decoding can start afresh at an IDR picture, so that is what becomes a sync point in the file.
  const bool bSync = info.i32FrameType == OrvencFrameIDR;

  std::vector<uint8_t>& out = NalBuffers[index];
  uint64_t gathered = 0;
  // Clamped to the size of aLayers, so the loop below cannot index beyond it whatever count the
  // library reports.
  const int32_t layers = info.i32LayerCount < 0 ? 0 : (info.i32LayerCount > ORVENC_MAX_LAYERS ? ORVENC_MAX_LAYERS
                                                                                                : info.i32LayerCount);
  for (int32_t l = 0; l < layers; ++l) {
    const TOpenH264LayerInfo& layer = info.aLayers[l];
    uint64_t layerBytes = 0;
    for (int32_t n = 0; n < layer.i32NalCount; ++n) {
      // One missing or negative length makes the layer's total unknown, so the whole layer is
      // skipped by the zero test below.
      if (layer.pNalLengthInByte == nullptr || layer.pNalLengthInByte[n] < 0) {
        layerBytes = 0;
        break;
      }
      // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is enough to
      // copy them in one go.
      layerBytes += uint64_t(layer.pNalLengthInByte[n]);
    }
    if (layerBytes == 0 || layer.pBsBuf == nullptr) continue;
    if (gathered + layerBytes + 4 > NalBufferSizes[index]) {
      // A fifth is added so that slightly larger pictures do not each force another growth: a need
      // of 1200000 bytes allocates 1440000. resize keeps the layers already gathered.
      const uint64_t grown = uint64_t(double(gathered + layerBytes + 4) * 1.2);
      // The buffer size and the size handed to the muxer are both 32-bit fields.
      if (grown > UINT32_MAX) {
        bLost = true;
        return false;
      }
      try {
        out.resize(size_t(grown));
      } catch (const std::bad_alloc&) {
        LogError("%s out of memory for %I64u bytes", "TOpenH264BaseEncoder::EncodePicture",
                 (unsigned long long)grown);
        bLost = true;
        return false;
      }
      NalBufferSizes[index] = uint32_t(grown);
    }
    std::memcpy(out.data() + gathered, layer.pBsBuf, size_t(layerBytes));
    gathered += layerBytes;
  }
  if (gathered == 0) {
    bLost = true;
    return false;
  }
  TMP4BitstreamData bd;
  bd.ui32Track = 0;
  bd.ui64TimestampMs = uint64_t(timeMs);
  bd.i64DurationMs = -1;
  // Taken only after the loop, since a resize there may have moved the buffer.
  bd.pData = out.data();
  bd.ui32Size = uint32_t(gathered);
  bd.bSyncPoint = bSync;
  if (FAILED(pMuxer->AddBitstreamData(bd))) {
    bLost = true;
    return false;
  }
  return true;
}

bool TOpenH264BaseEncoder::MuxAudioFrame(const uint8_t* data, uint32_t size, uint64_t timeMs, const uint8_t* pcm,
                                         uint32_t pcmSize) {
  TMP4BitstreamData bd;
  // Pictures go to track 0 and sound to track 1.
  bd.ui32Track = 1;
  bd.ui64TimestampMs = timeMs;
  bd.i64DurationMs = -1;
  bd.pData = data;
  bd.ui32Size = size;
  bd.bSyncPoint = true;
  bd.pPCMData = pcm;
  bd.ui32PCMSize = pcmSize;
  if (FAILED(pMuxer->AddBitstreamData(bd))) {
    bLost = true;
    return false;
  }
  return true;
}

bool TOpenH264BaseEncoder::EncodeAudioBlock(uint64_t timeMs, const uint8_t* pcm, uint32_t size) {
  uint8_t* encoded = nullptr;
  uint32_t encodedSize = 0;
  uint64_t encodedTime = 0;
  if (!pAACEncoder->Encode(timeMs, pcm, size, &encoded, &encodedSize, &encodedTime)) {
    bLost = true;
    return false;
  }
  // Counts what the codec has taken in, whether or not a frame came out, because AddAudio measures
  // gaps against the input.
  ui64AudioSamplesFed += size / ui32AudioFrameBytes;
  // No output is normal: the codec may hold samples back, and Done drains the rest.
  if (encoded == nullptr || encodedSize == 0) return true;
  // The time is the one the codec returned, not timeMs, as the frame may hold sound from an
  // earlier block.
  return MuxAudioFrame(encoded, encodedSize, encodedTime, pcm, size);
}

bool TOpenH264BaseEncoder::AddAudio(int64_t timeMs, const uint8_t* pcm, uint32_t size) {
  if (pAACEncoder == nullptr || pMuxer == nullptr || !bInitialized || bDone) return false;
  if (size == 0) return true;
  if (pcm == nullptr) return false;
  // Cuts off a trailing partial sample frame: with 4-byte frames, 4098 bytes leave 4096 to encode.
  // The whole part is still encoded, but the call returns false.
  const uint32_t whole = size - size % ui32AudioFrameBytes;
  if (whole != size)
    LogError("%s %u bytes are not whole sample frames of %u bytes", "TOpenH264BaseEncoder::AddAudio", size,
             ui32AudioFrameBytes);
  bool ok = whole == size;

  // Silence for the gap before this block, in whole AAC frames to the nearest frame, so that
  // the millisecond rounding of block times never inserts a partial frame into continuous sound.
  if (timeMs > 0 && timeMs < kMaxAudioTimeMs) {
    // The sample position where this block belongs, rounded to the nearest: 15 ms at 44100 Hz
    // gives (661500 + 500) / 1000 = 662.
    const uint64_t target = (uint64_t(timeMs) * ui32AudioFrequency + 500) / 1000;
    if (target > ui64AudioSamplesFed) {
      // A gap shorter than half an AAC frame adds nothing; from half a frame to just under one and
      // a half it adds one.
      const uint64_t frames = (target - ui64AudioSamplesFed + kAACFrameSamples / 2) / kAACFrameSamples;
      for (uint64_t i = 0; i < frames; ++i) {
        // EncodeAudioBlock advances ui64AudioSamplesFed, so each silent frame starts where the one
        // before it ended.
        const uint64_t at = ui64AudioSamplesFed * 1000 / ui32AudioFrequency;
        if (!EncodeAudioBlock(at, SilentBlock.data(), uint32_t(SilentBlock.size()))) return false;
        ++ui64SilentAudioFrames;
      }
    }
  }

  // The codec takes at most one AAC frame of PCM per call.
  const uint32_t block = uint32_t(SilentBlock.size());
  for (uint32_t offset = 0; offset < whole; offset += block) {
    const uint32_t n = whole - offset < block ? whole - offset : block;
    // The offset is counted from the start of the call rather than added up block by block, so
    // rounding errors do not accumulate. A negative timeMs counts as 0.
    const uint64_t at = uint64_t(timeMs < 0 ? 0 : timeMs) +
                        uint64_t(offset / ui32AudioFrameBytes) * 1000 / ui32AudioFrequency;
    if (!EncodeAudioBlock(at, pcm + offset, n)) return false;
  }
  return ok;
}

bool TOpenH264BaseEncoder::Done() {
  if (bDone) return bDoneResult;
  // Set before the work, so from here on the data methods refuse and another Done returns the
  // stored answer.
  bDone = true;
  delete pBridge;
  pBridge = nullptr;
  if (pAACEncoder != nullptr) {
    // The codec holds the last frames of the export until it is drained.
    if (pMuxer != nullptr && bInitialized) {
      // Drained frames go to the muxer, so this has to happen before pMuxer->Finish(). They match
      // no new input, hence the null PCM.
      uint8_t* encoded = nullptr;
      uint32_t size = 0;
      uint64_t timeMs = 0;
      while (pAACEncoder->Drain(&encoded, &size, &timeMs)) MuxAudioFrame(encoded, size, timeMs, nullptr, 0);
    }
    pAACEncoder->Done();
  }
  // Stays a failure when Init never got as far as creating the muxer.
  HRESULT hr = E_FAIL;
  if (pMuxer != nullptr) {
    hr = pMuxer->Finish();
    delete pMuxer;
    pMuxer = nullptr;
  }
  delete pAACEncoder;
  pAACEncoder = nullptr;
  FreePictures();
  delete pConstantFrameRate;
  pConstantFrameRate = nullptr;
  bDoneResult = bInitialized && SUCCEEDED(hr) && !bLost;
  // Logged only for a file that was really begun; a refused Init has no incomplete file to report.
  if (bInitialized && !bDoneResult) LogError("%s the MP4 file is incomplete", "TOpenH264BaseEncoder::Done");
  return bDoneResult;
}

// ---- TQelOpenh264Encoder

TQelOpenh264Encoder::TQelOpenh264Encoder() {
  pOpenH264Encoder = new TOpenH264BaseEncoder();
  // When the outside library cannot be used, bEnabled stays false and Init and both Add methods
  // refuse at once.
  bEnabled = pOpenH264Encoder->IsUsable();
}

TQelOpenh264Encoder::~TQelOpenh264Encoder() { delete pOpenH264Encoder; }

bool TQelOpenh264Encoder::Init(TQelEncoderParams r) {
  if (!bEnabled || bInitialized) return false;
  if (!r.FrameRateIsValid() || !r.QualityIsValid()) {
    LogError("%s invalid settings: fps %u, quality %u", "TQelOpenh264Encoder::Init", r.ui32FPS, r.ui32Quality);
    return false;
  }
  ui32Width = r.ui32Width;
  ui32Height = r.ui32Height;
  const uint32_t qp = TOpenH264BaseEncoder::QPForQuality(r.ui32Quality);
  // The number logged as quality is the quantiser, not the index from 0 to 9.
  LogInfoW(u"%ls try to init openh264 '%ls', video %d, width %d, height %d, fps %d, bitratqualitymode %d, bitrate %d, "
           u"quality %d, audio %d, size %d, channels %d, freq %d, bitrate %d",
           u"TQelOpenh264Encoder::Init", r.wsFileName.c_str(), 1, int(r.ui32Width), int(r.ui32Height), int(r.ui32FPS),
           1, 0, int(qp), int(r.bAudio), int(r.ui32AudioSampleSize), int(r.ui32AudioChannels),
           int(r.ui32AudioFrequency), int(r.ui32AudioBitrate));
  bInitialized = pOpenH264Encoder->Init(r.wsFileName, r.ui32Width, r.ui32Height, r.ui32FPS, qp, r.bAudio,
                                        r.ui32AudioSampleSize, r.ui32AudioChannels, r.ui32AudioFrequency,
                                        r.ui32AudioBitrate);
  return bInitialized;
}

bool TQelOpenh264Encoder::AddVideoFrame(uint64_t timeMs, const uint8_t* pixels, uint32_t size, uint32_t stride,
                                        uint32_t /*height*/, bool bFlip) {
  if (!bEnabled) return false;
  // Without a successful Init the check is skipped, because EncodeFrame then refuses the picture
  // before reading any pixels.
  if (bInitialized) {
    // The converter reads ui32Height rows of `stride` bytes: never past the buffer it was given.
    const uint64_t rowBytes = uint64_t(ui32Width) * 4;
    // The last row needs only its visible bytes, not a full stride: 640 x 480 with a stride of
    // 2600 needs 2600 * 479 + 2560 = 1247960 bytes.
    if (pixels == nullptr || stride < rowBytes || uint64_t(size) < uint64_t(stride) * (ui32Height - 1) + rowBytes) {
      LogError("%s picture of %u bytes, stride %u, is too small for %u x %u", "TQelOpenh264Encoder::AddVideoFrame",
               size, stride, ui32Width, ui32Height);
      bFrameRefused = true;
      return false;
    }
  }
  return pOpenH264Encoder->EncodeFrame(int64_t(timeMs), pixels, stride, bFlip);
}

bool TQelOpenh264Encoder::AddAudioData(uint64_t timeMs, const uint8_t* pcm, uint32_t size) {
  if (!bEnabled) return false;
  return pOpenH264Encoder->AddAudio(int64_t(timeMs), pcm, size);
}

// Done comes first in the expression so that the file is completed even when a picture was
// refused.
bool TQelOpenh264Encoder::Finish() { return pOpenH264Encoder->Done() && !bFrameRefused; }
