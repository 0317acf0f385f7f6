// Media Foundation and COM calls the engine uses: start-up, object creation, media types from and
// to wave formats, attribute helpers, the task allocator, and the source reader.
#pragma once
#include "platform/mf/MFTypes.h"

// ---- COM
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
void CoUninitialize();
void* CoTaskMemAlloc(size_t cb);
void CoTaskMemFree(void* pv);
// Known classes: CLSID_CMSH264DecoderMFT (the H.264 decoder transform) and
// CLSID_CResamplerMediaObject (the audio resampler transform); others give REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

// ---- Media Foundation
// Counted: every MFStartup needs its MFShutdown. The source reader needs a started platform.
HRESULT MFStartup(ULONG Version, DWORD dwFlags = MFSTARTUP_FULL);
HRESULT MFShutdown();
HRESULT MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize);
HRESULT MFCreateMediaType(IMFMediaType** ppMFType);
HRESULT MFCreateSample(IMFSample** ppIMFSample);
// A plain buffer of cbMaxLength bytes, current length 0.
HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer);
// PCM (8, 16, 24, 32 bits), IEEE float and their WAVE_FORMAT_EXTENSIBLE forms.
HRESULT MFInitMediaTypeFromWaveFormatEx(IMFMediaType* pMFType, const WAVEFORMATEX* pWaveFormat, UINT32 cbBufSize);
// Gives a WAVEFORMATEX (18 bytes) where one describes the type, else a WAVEFORMATEXTENSIBLE
// (40 bytes); ForceExtensible always gives the latter. Free with CoTaskMemFree.
HRESULT MFCreateWaveFormatExFromMFMediaType(IMFMediaType* pMFType, WAVEFORMATEX** ppWF, UINT32* pcbSize,
                                            UINT32 Flags = MFWaveFormatExConvertFlag_Normal);
// Opens a media file by path for reading its streams; audio streams are decoded to the PCM
// format set with SetCurrentMediaType.
HRESULT MFCreateSourceReaderFromURL(LPCWSTR pwszURL, IMFAttributes* pAttributes, IMFSourceReader** ppSourceReader);

// ---- packed attribute helpers (high 32 bits first value)
inline HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* p, REFGUID key, UINT32 high, UINT32 low) {
  return p->SetUINT64(key, (UINT64(high) << 32) | low);
}
inline HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* p, REFGUID key, UINT32* high, UINT32* low) {
  UINT64 v = 0;
  HRESULT hr = p->GetUINT64(key, &v);
  if (SUCCEEDED(hr)) {
    *high = UINT32(v >> 32);
    *low = UINT32(v);
  }
  return hr;
}
inline HRESULT MFSetAttributeSize(IMFAttributes* p, REFGUID key, UINT32 width, UINT32 height) {
  return MFSetAttribute2UINT32asUINT64(p, key, width, height);
}
inline HRESULT MFGetAttributeSize(IMFAttributes* p, REFGUID key, UINT32* width, UINT32* height) {
  return MFGetAttribute2UINT32asUINT64(p, key, width, height);
}
inline HRESULT MFSetAttributeRatio(IMFAttributes* p, REFGUID key, UINT32 num, UINT32 den) {
  return MFSetAttribute2UINT32asUINT64(p, key, num, den);
}
inline HRESULT MFGetAttributeRatio(IMFAttributes* p, REFGUID key, UINT32* num, UINT32* den) {
  return MFGetAttribute2UINT32asUINT64(p, key, num, den);
}
inline UINT32 MFGetAttributeUINT32(IMFAttributes* p, REFGUID key, UINT32 fallback) {
  UINT32 v = 0;
  return SUCCEEDED(p->GetUINT32(key, &v)) ? v : fallback;
}

// Releases *pp and sets it to null.
template <class T>
inline void SafeRelease(T** pp) {
  if (*pp) {
    (*pp)->Release();
    *pp = nullptr;
  }
}
