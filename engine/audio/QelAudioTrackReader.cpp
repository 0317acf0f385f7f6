/*
 * Delivers the movie's audio as PCM in a format the caller picks. The constructor describes the
 * 16-bit source and the requested target, then chains a cache to a converter that pulls from it;
 * Seek and GetNextData go through the converter. When setup fails no converter is kept, so those
 * two calls return false and HasConverter tells the caller beforehand.
 */
#include "engine/audio/QelAudioTrackReader.h"

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "engine/audio/QelAudioConverter.h"
#include "foundation/log/LogClient.h"

namespace {
// Derives the dependent fields: 2 channels at 48000 Hz and 16 bits give a 4-byte block and 192000
// bytes per second.
WAVEFORMATEXTENSIBLE MakeFormat(uint32_t channels, uint32_t rate, uint32_t bits) {
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.nChannels = uint16_t(channels);
  x.Format.nSamplesPerSec = rate;
  x.Format.wBitsPerSample = uint16_t(bits);
  x.Format.nBlockAlign = uint16_t(channels * bits / 8);
  x.Format.nAvgBytesPerSec = uint32_t(x.Format.nBlockAlign) * rate;
  // The extensible part after the basic header takes 22 bytes: 2 for the samples field, 4 for the
  // mask, 16 for the GUID.
  x.Format.cbSize = 22;
  x.Samples.wValidBitsPerSample = uint16_t(bits);
  // 3 is front left plus front right; 4 is front centre.
  x.dwChannelMask = channels == 2 ? 3u : 4u;
  x.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}
}  // namespace

bool TQelAudioTrackReader::GetAudioTrackProperties(const TQelPlayerBase* p, uint32_t* pChannels, uint32_t* pBits,
                                                   uint32_t* pRate) {
  if (p->i32AudioTrackId < 0 || p->AudioFrames.empty()) return false;
  if (pChannels) *pChannels = p->ui8AudioChannels;
  if (pBits) *pBits = 16;
  if (pRate) *pRate = p->ui32AudioSamplingFrequency;
  return true;
}

TQelAudioTrackReader::TQelAudioTrackReader(TQelPlayerBase* player, uint16_t channels, uint32_t rate, uint16_t bits,
                                           uint64_t startTime)
    : pPlayer(player) {
  static const char* fn = "TQelAudioTrackReader::TQelAudioTrackReader";
  uint32_t srcChannels = 0, srcBits = 0, srcRate = 0;
  if (!GetAudioTrackProperties(pPlayer, &srcChannels, &srcBits, &srcRate)) {
    LogError("%s GetAudioTrackProperties error", fn);
    return;
  }
  WAVEFORMATEXTENSIBLE src = MakeFormat(srcChannels, srcRate, srcBits);
  WAVEFORMATEXTENSIBLE dst = MakeFormat(channels, rate, bits);
  // The converter gets a bare pointer to the cache, so the cache is created first and released
  // last.
  pAudioCache = std::make_unique<TQelAudioCache>(pPlayer, startTime);
  pQelAudioConverter = std::make_unique<TQelAudioConverter>(&src.Format, &dst.Format, pAudioCache.get());
  if (!pQelAudioConverter->IsInitialized()) {
    pQelAudioConverter.reset();
    pAudioCache.reset();
  }
}

TQelAudioTrackReader::~TQelAudioTrackReader() {
  pQelAudioConverter.reset();
  pAudioCache.reset();
}

bool TQelAudioTrackReader::Seek(uint64_t ms) { return pQelAudioConverter ? pQelAudioConverter->Seek(ms) : false; }

bool TQelAudioTrackReader::GetNextData(uint8_t* pBuffer, uint32_t* pBytes) {
  if (!pQelAudioConverter) {
    LogError("%s pQelAudioConverter", "TQelAudioTrackReader::GetNextData");
    if (pBytes) *pBytes = 0;
    return false;
  }
  const uint32_t ba = pQelAudioConverter->TargetBlockAlign();
  const uint32_t want = *pBytes;
  uint32_t written = 0;
  // Stops when less than one block fits: with 4-byte blocks and room for 10 bytes it writes 8. The
  // 64-bit sum cannot wrap.
  while (uint64_t(written) + ba <= want) {
    const uint32_t got = pQelAudioConverter->ReadFrames(pBuffer + written, (want - written) / ba);
    if (got == 0) {
      // Zero frames may just mean the cache is still filling, so only a drained converter at the
      // end of the file ends the loop.
      if (pQelAudioConverter->IsBufferEmptyAndEndofFile()) break;
      Sleep(100);
      continue;
    }
    written += got * ba;
  }
  *pBytes = written;
  return written != 0;
}
