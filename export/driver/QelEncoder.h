// The re-encoding export: a private video cache and audio cache over a player's maps, a private
// renderer in an export window drawing every frame with its movie objects, and the pictures and PCM
// blocks handed in time order to the encoder of the chosen format. One object serves single exports;
// a multi-movie export keeps one object (its encoder, time offsets and last picture) from movie to
// movie and writes a transition between them.
#pragma once
#include <cstdint>
#include <string>

#include "engine/index/QelPlayerTypes.h"
#include "export/driver/MergeMoviesTransition.h"
#include "export/encoders/QelBaseEncoder.h"

class TQelPlayerBase;
class TVeyAlignedBitmap32;
class TVideoRenderer;

// Where the time of the last export went, in seconds.
struct TQelExportTimes {
  double dCacheWaits = 0;  // waiting for a private cache to give a frame or a block
  double dRender = 0;      // decoded frame drawn, objects included, and read back
  double dEncode = 0;      // pictures and PCM handed to the encoder, transitions included
  uint64_t ui64Pictures = 0;
  uint64_t ui64AudioBlocks = 0;
};

class TQelEncoder {
 public:
  TQelEncoder();
  // Deletes the last picture, then the encoder, which finishes its file.
  ~TQelEncoder();
  TQelEncoder(const TQelEncoder&) = delete;
  TQelEncoder& operator=(const TQelEncoder&) = delete;

  // Applies to the next encoder that RecodeAndSaveAs creates. A null name is stored as empty.
  void SetEncoderOptions(TQelEncoderFormats eFormat, const char16_t* pMSMFEncoderName, int iNVEncoderAdapterId,
                         int iFPS, int iQuality, int i32AudioBitrateKbps, bool bLooped);

  // Exports the player's whole edited movie to pPath at width x height; the movie keeps its aspect
  // ratio, centred on black. bContinue false: a single export, finished when the call returns.
  // bContinue true: one movie of a multi-movie export; the encoder, the offsets and the last picture
  // stay for the next call, and pTransition (when given) is written before the movie's first picture.
  // *pFirstVideoTimeMs: the output time of the movie's first picture, all ones when none was written.
  // True only when every picture and block reached the encoder and, for a single export, the finished
  // file is complete. Exceptions of the renderer (a kind that cannot scale) reach the caller after
  // everything of the call is released.
  bool RecodeAndSaveAs(TQelPlayerBase* pPlayer, const char16_t* pPath, uint32_t ui32Width, uint32_t ui32Height,
                       TProgressCallback Callback, void* pUserData, bool bContinue,
                       const TMergeMoviesTransition* pTransition, uint64_t* pFirstVideoTimeMs);

  // Finishes a multi-movie export: deletes the encoder (the file is completed) and the last picture.
  // True only when the file is complete and no call of the export failed.
  bool FinishMultiExport();

  // Writes the transition from the last picture to the first; advances both offsets. False at the
  // first picture or block the encoder refused. A zero bytes-per-second or block size writes pictures
  // only (a silent movie beside the transition).
  bool CreateAndWriteTransition(double dFPS, TQelBaseEncoder* pEncoder, const TVeyAlignedBitmap32* pLast,
                                const TVeyAlignedBitmap32* pFirst, const TMergeMoviesTransition* pTransition,
                                uint64_t& ui64VideoOffset, uint64_t& ui64AudioOffset, uint32_t ui32PCMBlockSize,
                                uint32_t ui32BytesPerSecond, bool bFlip);
  // n = length / (1000 / fps) pictures blended from `from` towards `to` (or `from` alone), 1000 / fps
  // apart from the video offset, with silence up to each picture's time.
  bool CreateAndWriteCrossFadeTransition(double dFPS, TQelBaseEncoder* pEncoder, uint64_t ui64LengthMs,
                                         const TVeyAlignedBitmap32* pFrom, const TVeyAlignedBitmap32* pTo,
                                         uint64_t& ui64VideoOffset, uint64_t& ui64AudioOffset,
                                         uint32_t ui32PCMBlockSize, uint32_t ui32BytesPerSecond, bool bFlip);

  // The export renderer's draw-objects hook; the context is the TQelEncoder.
  static bool ExportDrawObjectsCallback(uint32_t ui32FrameIndex, void* pContext, bool bWindowPass);

  // ---- members of the export, in this order
  std::u16string sMSMFEncoderName;  // kept, not used
  int32_t iNVEncoderAdapterId = 0;  // kept, not used
  int32_t iFPS = 30;
  int32_t iQuality = 2;
  int32_t i32AudioBitrateKbps = 128;
  bool bLooped = false;
  uint64_t ui64AudioOffsetMs = 0;
  uint64_t ui64VideoOffsetMs = 0;
  uint32_t ui32OutputWidth = 0;
  uint32_t ui32OutputHeight = 0;
  TProgressCallback ProgressCallback = nullptr;
  void* pProgressUserData = nullptr;
  TQelBaseEncoder* pQelVideoEncoder = nullptr;
  TVeyAlignedBitmap32* pAlignedLastFrame = nullptr;
  TQelEncoderFormats eEncoderFormat = TQelEncoderFormats::Unknown;
  TQelPlayerBase* pExportPlayer = nullptr;
  TVideoRenderer* pExportRenderer = nullptr;

  // ---- what a multi-movie export carries from one call to the next
  std::u16string strDestination;   // the file the encoder writes
  bool bEncoderReady = false;      // the encoder was created and initialised
  bool bEncoderAudio = false;      // it was initialised with a sound track
  uint32_t ui32EncoderChannels = 0;
  uint32_t ui32EncoderFrequency = 0;
  uint32_t ui32EncodedWidth = 0;   // the size given to the encoder (even for MP4)
  uint32_t ui32EncodedHeight = 0;
  bool bLastMovieHadAudio = false;  // the previous movie gave sound to the encoder
  bool bFailed = false;             // a call of this multi-movie export failed or was cancelled

  TQelExportTimes Times;

 private:
  bool Export(TQelPlayerBase* pPlayer, const char16_t* pPath, uint32_t ui32Width, uint32_t ui32Height,
              bool bContinue, const TMergeMoviesTransition* pTransition, uint64_t* pFirstVideoTimeMs);
  bool CreateEncoder(TQelPlayerBase* pPlayer, const std::u16string& strPath, uint32_t ui32Width,
                     uint32_t ui32Height);
  // One picture to the encoder, with the rows and columns it encodes.
  bool AddPicture(TQelBaseEncoder* pEncoder, uint64_t ui64TimeMs, const TVeyAlignedBitmap32* pPicture, bool bFlip);
  bool AddSilence(TQelBaseEncoder* pEncoder, uint64_t ui64TimeMs, const uint8_t* pBlock, uint32_t ui32Size);
  void DeleteEncoder();
};
