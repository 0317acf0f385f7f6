// Media types, attributes, buffers and samples: the behaviour the engine's callers rely on.
#include <gtest/gtest.h>

#include "platform/mf/MFApi.h"

namespace {

// Checks the attribute store behind media types, the conversion between wave formats and media
// types in both directions, and the way samples hold buffers. The tests share no state: each
// creates its objects, reads back what it stored and releases them. Failure codes are compared
// exactly, because callers tell a missing value from one of the wrong type by them.
TEST(MFMediaType, AttributesAreTypedAndCopied) {
  IMFMediaType* t = nullptr;
  ASSERT_EQ(MFCreateMediaType(&t), S_OK);
  UINT32 u = 0;
  EXPECT_EQ(t->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &u), MF_E_ATTRIBUTENOTFOUND);
  EXPECT_EQ(t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2), S_OK);
  UINT64 big = 0;
  // The value was stored as 32 bits. Reading it as 64 is an error and not a widening.
  EXPECT_EQ(t->GetUINT64(MF_MT_AUDIO_NUM_CHANNELS, &big), MF_E_INVALIDTYPE);
  // Width and height are packed into one 64-bit attribute, so the pair counts as a single item
  // further down.
  EXPECT_EQ(MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 1366, 768), S_OK);
  UINT32 w = 0, h = 0;
  EXPECT_EQ(MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &w, &h), S_OK);
  EXPECT_EQ(w, 1366u);
  EXPECT_EQ(h, 768u);
  const UINT8 blob[3] = {1, 2, 3};
  EXPECT_EQ(t->SetBlob(MF_MT_USER_DATA, blob, 3), S_OK);
  UINT8 small[2];
  // Three bytes do not fit into two, and the call must say so and not hand back a shortened blob.
  EXPECT_EQ(t->GetBlob(MF_MT_USER_DATA, small, 2, nullptr), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  IMFMediaType* copy = nullptr;
  MFCreateMediaType(&copy);
  copy->SetUINT32(MF_MT_SAMPLE_SIZE, 9);  // replaced by the copy
  EXPECT_EQ(t->CopyAllItems(copy), S_OK);
  UINT32 n = 0;
  copy->GetCount(&n);
  // Channel count, frame size and user data make three. The sample size set on the target
  // beforehand is gone, so copying replaces the contents and does not merge them.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(copy->GetUINT32(MF_MT_SAMPLE_SIZE, &u), MF_E_ATTRIBUTENOTFOUND);
  UINT8 back[3] = {};
  UINT32 got = 0;
  EXPECT_EQ(copy->GetBlob(MF_MT_USER_DATA, back, 3, &got), S_OK);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(back[2], 3);
  copy->Release();
  t->Release();
}

TEST(MFMediaType, WaveFormatRoundTrip) {
  struct TCase {
    const char* name;
    WORD tag, channels, bits;
    bool extensible, force;
    UINT32 expectSize;
  };
  // A size of 18 is a plain WAVEFORMATEX and 40 an extensible one. 16-bit stereo given as
  // extensible shrinks to the plain form, while 24 bits, six channels or float keep the extensible
  // form. 24-bit given plain stays plain, so the result depends on the form given as well as on
  // the numbers. The force flag overrides this.
  const TCase cases[] = {
      {"16-bit stereo", WAVE_FORMAT_PCM, 2, 16, false, false, 18},
      {"16-bit mono", WAVE_FORMAT_PCM, 1, 16, false, false, 18},
      {"24-bit stereo given plain", WAVE_FORMAT_PCM, 2, 24, false, false, 18},
      {"16-bit stereo given extensible", WAVE_FORMAT_PCM, 2, 16, true, false, 18},
      {"24-bit stereo given extensible", WAVE_FORMAT_PCM, 2, 24, true, false, 40},
      {"six channels given extensible", WAVE_FORMAT_PCM, 6, 16, true, false, 40},
      {"float stereo given extensible", WAVE_FORMAT_IEEE_FLOAT, 2, 32, true, false, 40},
      {"forced extensible", WAVE_FORMAT_PCM, 2, 16, false, true, 40},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WAVEFORMATEXTENSIBLE in{};
    in.Format.wFormatTag = c.extensible ? WAVE_FORMAT_EXTENSIBLE : c.tag;
    in.Format.nChannels = c.channels;
    in.Format.nSamplesPerSec = 48000;
    in.Format.wBitsPerSample = c.bits;
    in.Format.nBlockAlign = WORD(c.channels * c.bits / 8);
    in.Format.nAvgBytesPerSec = 48000u * in.Format.nBlockAlign;
    // The extensible part adds 22 bytes: 18 + 22 = 40, the size passed below.
    in.Format.cbSize = c.extensible ? 22 : 0;
    in.Samples.wValidBitsPerSample = c.bits;
    // One bit per speaker: six bits for six channels, front left and right for stereo, front
    // centre for mono.
    in.dwChannelMask = c.channels == 6 ? 0x3F : (c.channels == 2 ? 3 : 4);
    in.SubFormat = MFMakeFourCCGuid(c.tag);
    IMFMediaType* t = nullptr;
    MFCreateMediaType(&t);
    ASSERT_EQ(MFInitMediaTypeFromWaveFormatEx(t, &in.Format, c.extensible ? 40 : 18), S_OK);
    GUID sub{};
    t->GetGUID(MF_MT_SUBTYPE, &sub);
    EXPECT_EQ(sub, c.tag == WAVE_FORMAT_PCM ? MFAudioFormat_PCM : MFAudioFormat_Float);
    WAVEFORMATEX* out = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(MFCreateWaveFormatExFromMFMediaType(t, &out, &size,
                                                  c.force ? MFWaveFormatExConvertFlag_ForceExtensible
                                                          : MFWaveFormatExConvertFlag_Normal),
              S_OK);
    EXPECT_EQ(size, c.expectSize);
    EXPECT_EQ(out->wFormatTag, size == 40 ? WAVE_FORMAT_EXTENSIBLE : c.tag);
    EXPECT_EQ(out->cbSize, size == 40 ? 22 : 0);
    EXPECT_EQ(out->nChannels, c.channels);
    EXPECT_EQ(out->nSamplesPerSec, 48000u);
    EXPECT_EQ(out->nAvgBytesPerSec, in.Format.nAvgBytesPerSec);
    EXPECT_EQ(out->nBlockAlign, in.Format.nBlockAlign);
    EXPECT_EQ(out->wBitsPerSample, c.bits);
    // In the forced case only 18 bytes were passed in, so the mask 3 expected here has to be
    // derived from the two channels.
    if (size == 40) {
      const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(out);
      EXPECT_EQ(ext->SubFormat, MFMakeFourCCGuid(c.tag));
      EXPECT_EQ(ext->dwChannelMask, in.dwChannelMask);
    }
    // The conversion allocates the structure and the caller frees it with the COM allocator.
    CoTaskMemFree(out);
    t->Release();
  }
  // what is not a wave format is refused
  IMFMediaType* v = nullptr;
  MFCreateMediaType(&v);
  v->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  WAVEFORMATEX* out = nullptr;
  UINT32 size = 0;
  EXPECT_EQ(MFCreateWaveFormatExFromMFMediaType(v, &out, &size), MF_E_INVALIDMEDIATYPE);
  WAVEFORMATEX lying{};
  lying.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  lying.nChannels = 2;
  lying.nSamplesPerSec = 44100;
  lying.cbSize = 22;  // claims extra bytes the buffer does not have
  // cbSize asks for 18 + 22 = 40 bytes, but only 18 are passed.
  EXPECT_EQ(MFInitMediaTypeFromWaveFormatEx(v, &lying, sizeof(lying)), E_INVALIDARG);
  v->Release();
}

TEST(MFSample, BuffersLengthsAndTimes) {
  IMFSample* s = nullptr;
  MFCreateSample(&s);
  LONGLONG t = 0;
  EXPECT_EQ(s->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  // A negative time is a valid value, which is why a missing one needs its own error code.
  s->SetSampleTime(-5);
  EXPECT_EQ(s->GetSampleTime(&t), S_OK);
  EXPECT_EQ(t, -5);
  IMFMediaBuffer* buffers[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(MFCreateMemoryBuffer(8, &buffers[i]), S_OK);
    EXPECT_EQ(buffers[i]->SetCurrentLength(9), E_INVALIDARG);  // beyond the buffer
    BYTE* p = nullptr;
    // cur starts at 7 to prove that Lock really writes the length 0 of a fresh buffer.
    DWORD max = 0, cur = 7;
    buffers[i]->Lock(&p, &max, &cur);
    EXPECT_EQ(max, 8u);
    EXPECT_EQ(cur, 0u);
    for (int k = 0; k < 3; ++k) p[k] = BYTE(10 * i + k);
    buffers[i]->Unlock();
    buffers[i]->SetCurrentLength(3);
    s->AddBuffer(buffers[i]);
  }
  DWORD total = 0;
  EXPECT_EQ(s->GetTotalLength(&total), S_OK);
  EXPECT_EQ(total, 6u);
  IMFMediaBuffer* one = nullptr;
  // Joins the two lengths in use, 3 + 3, and not the capacities of 8. Byte 3 of the result is
  // therefore the first byte of the second buffer, 10 * 1 + 0 = 10.
  ASSERT_EQ(s->ConvertToContiguousBuffer(&one), S_OK);
  BYTE* p = nullptr;
  DWORD cur = 0;
  one->Lock(&p, nullptr, &cur);
  ASSERT_EQ(cur, 6u);
  EXPECT_EQ(p[3], 10);
  one->Unlock();
  DWORD count = 0;
  s->GetBufferCount(&count);
  // The sample itself now holds the joined buffer in place of the two. The test's own references
  // to the old ones remain and are released below.
  EXPECT_EQ(count, 1u);
  one->Release();
  buffers[0]->Release();
  buffers[1]->Release();
  s->Release();
}

}  // namespace
