/*
 * Implements a subset of Media Foundation and its COM support on standard C++ containers. The
 * factory functions near the end hand out attribute sets, media types, samples and memory buffers;
 * the attribute-carrying ones keep their data in a TAttributeStore, a locked map from GUID to a
 * typed value. Audio formats travel from a WAVEFORMATEX into a media type and back, and
 * GetRepresentation wraps the same data, or a video header, in an AM_MEDIA_TYPE. Samples hold
 * counted references to buffers, and ReadSampleBytes flattens them for copying and merging.
 * Stores, samples and buffers each lock their own non-recursive mutex, so code holding one must
 * not call back into a method that takes it again.
 */
#include "platform/mf/MFObjects.h"

#include <cstdlib>
#include <cstring>

#include "platform/mf/MFTransforms.h"

// ---- GUIDs. Subtypes follow the FOURCC / wave-tag pattern; the rest are values of this layer.
namespace {
// Only Data1 varies, so Own(7) has Data1 0x51e1a007 and shares all other fields with Own(8). Each
// number may therefore be used once: a repeated one would make two keys equal, and setting one
// attribute would overwrite the other.
constexpr GUID Own(uint32_t n) { return GUID{0x51e1a000u + n, 0x7a3c, 0x4e21, {0x9f, 0x10, 0x51, 0x45, 0x4c, 0x4d, 0x46, 0x00}}; }
}  // namespace

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const GUID MFMediaType_Audio = MFMakeFourCCGuid(QelMakeFourCC('a', 'u', 'd', 's'));
const GUID MFMediaType_Video = MFMakeFourCCGuid(QelMakeFourCC('v', 'i', 'd', 's'));
const GUID MFVideoFormat_H264 = MFMakeFourCCGuid(QelMakeFourCC('H', '2', '6', '4'));
const GUID MFVideoFormat_YV12 = MFMakeFourCCGuid(QelMakeFourCC('Y', 'V', '1', '2'));
const GUID MFVideoFormat_IYUV = MFMakeFourCCGuid(QelMakeFourCC('I', 'Y', 'U', 'V'));
const GUID MFVideoFormat_I420 = MFMakeFourCCGuid(QelMakeFourCC('I', '4', '2', '0'));
const GUID MFVideoFormat_NV12 = MFMakeFourCCGuid(QelMakeFourCC('N', 'V', '1', '2'));
// Audio subtypes carry the 16-bit wave format tag where video subtypes carry a FOURCC.
// MFCreateWaveFormatExFromMFMediaType relies on this to turn a subtype back into wFormatTag.
const GUID MFAudioFormat_PCM = MFMakeFourCCGuid(WAVE_FORMAT_PCM);
const GUID MFAudioFormat_Float = MFMakeFourCCGuid(WAVE_FORMAT_IEEE_FLOAT);
const GUID MFAudioFormat_AAC = MFMakeFourCCGuid(0x1610);
const GUID MFAudioFormat_MP3 = MFMakeFourCCGuid(0x0055);
const GUID MFAudioFormat_FLAC = MFMakeFourCCGuid(0xF1AC);
const GUID MFAudioFormat_WMAudioV8 = MFMakeFourCCGuid(0x0161);
const GUID MF_MT_MAJOR_TYPE = Own(1);
const GUID MF_MT_SUBTYPE = Own(2);
const GUID MF_MT_ALL_SAMPLES_INDEPENDENT = Own(3);
const GUID MF_MT_FIXED_SIZE_SAMPLES = Own(4);
const GUID MF_MT_COMPRESSED = Own(5);
const GUID MF_MT_SAMPLE_SIZE = Own(6);
const GUID MF_MT_FRAME_SIZE = Own(7);
const GUID MF_MT_FRAME_RATE = Own(8);
const GUID MF_MT_PIXEL_ASPECT_RATIO = Own(9);
const GUID MF_MT_INTERLACE_MODE = Own(10);
const GUID MF_MT_DEFAULT_STRIDE = Own(11);
const GUID MF_MT_MPEG_SEQUENCE_HEADER = Own(12);
const GUID MF_MT_AUDIO_NUM_CHANNELS = Own(13);
const GUID MF_MT_AUDIO_SAMPLES_PER_SECOND = Own(14);
const GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND = Own(15);
const GUID MF_MT_AUDIO_BLOCK_ALIGNMENT = Own(16);
const GUID MF_MT_AUDIO_BITS_PER_SAMPLE = Own(17);
const GUID MF_MT_AUDIO_VALID_BITS_PER_SAMPLE = Own(18);
const GUID MF_MT_AUDIO_CHANNEL_MASK = Own(19);
const GUID MF_MT_AUDIO_PREFER_WAVEFORMATEX = Own(20);
const GUID MF_MT_USER_DATA = Own(21);
const GUID MFSampleExtension_CleanPoint = Own(30);
const GUID MFSampleExtension_Discontinuity = Own(31);
const GUID MF_LOW_LATENCY = Own(40);
const GUID MF_SA_D3D_AWARE = Own(41);
const GUID CODECAPI_AVDecNumWorkerThreads = Own(42);
const GUID CODECAPI_AVLowLatencyMode = Own(43);
const GUID MF_PD_DURATION = Own(50);
const GUID MF_PD_TOTAL_FILE_SIZE = Own(51);
const GUID AM_MEDIA_TYPE_REPRESENTATION = Own(60);
const GUID FORMAT_VideoInfo = Own(61);
const GUID FORMAT_VideoInfo2 = Own(62);
const GUID FORMAT_WaveFormatEx = Own(63);
const GUID CLSID_CMSH264DecoderMFT = Own(70);
const GUID CLSID_CResamplerMediaObject = {0xF447B69E, 0x1884, 0x4A7E, {0x80, 0x55, 0x34, 0x6F, 0x74, 0xD6, 0xED, 0xB3}};
const GUID IID_IUnknown = Own(80);
const GUID IID_IMFAttributes = Own(81);
const GUID IID_IMFMediaType = Own(82);
const GUID IID_IMFMediaBuffer = Own(83);
const GUID IID_IMFSample = Own(84);
const GUID IID_IMFTransform = Own(85);
const GUID IID_ICodecAPI = Own(86);
const GUID IID_IWMResamplerProps = Own(87);
const GUID IID_IMFSourceReader = Own(88);

// ---- variants
void PropVariantInit(PROPVARIANT* pv) {
  if (pv) std::memset(pv, 0, sizeof(*pv));
}
HRESULT PropVariantClear(PROPVARIANT* pv) {
  if (!pv) return S_OK;
  // VT_CLSID is the one kind for which GetItem allocates memory; its numeric kinds live inside the
  // variant and just need zeroing. Zeroing afterwards makes a second clear harmless, because the
  // type no longer says VT_CLSID.
  if (pv->vt == VT_CLSID) CoTaskMemFree(pv->puuid);
  std::memset(pv, 0, sizeof(*pv));
  return S_OK;
}

// ---- COM
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}
// A zero-byte request is raised to one byte because malloc(0) may return null, which callers here
// would take for running out of memory.
void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(void* pv) { std::free(pv); }

// Creates one of two known transforms and asks it for the requested interface. *ppv is nulled
// before any later check can fail; aggregation is refused, and an unknown class id leaves hr at
// REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  IMFTransform* t = nullptr;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (rclsid == CLSID_CMSH264DecoderMFT)
    hr = qelmf::CreateH264DecoderTransform(&t);
  else if (rclsid == CLSID_CResamplerMediaObject)
    hr = qelmf::CreateResamplerTransform(&t);
  if (FAILED(hr)) return hr;
  hr = t->QueryInterface(riid, ppv);
  // Drops the creation reference whether or not the query worked. On success the reference taken
  // by QueryInterface keeps the object alive for the caller; on failure nothing is left holding it
  // here.
  t->Release();
  return hr;
}

namespace qelmf {

// ---- attribute store
TAttributeStore::~TAttributeStore() { DeleteAllItems(); }

// Copies a scalar or GUID into a variant. The old content of pValue is overwritten, not freed, so
// the caller passes a fresh or cleared variant and later calls PropVariantClear, which frees the
// GUID copy.
HRESULT TAttributeStore::GetItem(REFGUID key, PROPVARIANT* pValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  // A null pValue turns the call into a test for whether the key exists.
  if (!pValue) return S_OK;
  PropVariantInit(pValue);
  if (auto* u = std::get_if<UINT32>(&it->second)) {
    pValue->vt = VT_UI4;
    pValue->ulVal = *u;
  } else if (auto* u64 = std::get_if<UINT64>(&it->second)) {
    pValue->vt = VT_UI8;
    pValue->uhVal = *u64;
  } else if (auto* d = std::get_if<double>(&it->second)) {
    pValue->vt = VT_R8;
    pValue->dblVal = *d;
  } else if (auto* g = std::get_if<GUID>(&it->second)) {
    pValue->vt = VT_CLSID;
    pValue->puuid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pValue->puuid) return E_OUTOFMEMORY;
    *pValue->puuid = *g;
  } else {
    return MF_E_INVALIDTYPE;  // blobs and objects have their own getters
  }
  return S_OK;
}

template <class T>
static HRESULT GetTyped(std::mutex& m, std::map<GUID, TAttrValue>& items, REFGUID key, T* out) {
  if (!out) return E_POINTER;
  std::lock_guard<std::mutex> lock(m);
  auto it = items.find(key);
  if (it == items.end()) return MF_E_ATTRIBUTENOTFOUND;
  const T* v = std::get_if<T>(&it->second);
  if (!v) return MF_E_INVALIDTYPE;
  *out = *v;
  return S_OK;
}

HRESULT TAttributeStore::GetUINT32(REFGUID key, UINT32* v) { return GetTyped(mutex_, items_, key, v); }
HRESULT TAttributeStore::GetUINT64(REFGUID key, UINT64* v) { return GetTyped(mutex_, items_, key, v); }
HRESULT TAttributeStore::GetDouble(REFGUID key, double* v) { return GetTyped(mutex_, items_, key, v); }
HRESULT TAttributeStore::GetGUID(REFGUID key, GUID* v) { return GetTyped(mutex_, items_, key, v); }

HRESULT TAttributeStore::GetBlobSize(REFGUID key, UINT32* pSize) {
  if (!pSize) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  auto* b = std::get_if<std::vector<uint8_t>>(&it->second);
  if (!b) return MF_E_INVALIDTYPE;
  *pSize = UINT32(b->size());
  return S_OK;
}

// Copies the whole blob or nothing. With a 40-byte blob and a 32-byte buffer the call fails and
// leaves both outputs untouched, so callers learn the size from GetBlobSize. A null pBuf is
// accepted only with bufSize 0, which then succeeds just for an empty blob.
HRESULT TAttributeStore::GetBlob(REFGUID key, UINT8* pBuf, UINT32 bufSize, UINT32* pBlobSize) {
  if (!pBuf && bufSize) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  auto* b = std::get_if<std::vector<uint8_t>>(&it->second);
  if (!b) return MF_E_INVALIDTYPE;
  if (b->size() > bufSize) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  // The guard keeps memcpy from receiving null pointers, which is undefined even for a length of
  // zero.
  if (!b->empty()) std::memcpy(pBuf, b->data(), b->size());
  if (pBlobSize) *pBlobSize = UINT32(b->size());
  return S_OK;
}

HRESULT TAttributeStore::GetUnknown(REFGUID key, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IUnknown* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
    auto* u = std::get_if<TUnknownRef>(&it->second);
    if (!u) return MF_E_INVALIDTYPE;
    p = u->p;
    // The extra reference is taken under the lock so that another thread replacing or deleting the
    // item cannot destroy the object before QueryInterface runs below.
    if (p) p->AddRef();
  }
  // A null object pointer can be stored under a key; it reports E_NOINTERFACE, unlike a missing
  // key.
  if (!p) return E_NOINTERFACE;
  // Runs after the lock is gone, because the object's own code could call back into this store and
  // block on the mutex.
  HRESULT hr = p->QueryInterface(riid, ppv);
  p->Release();
  return hr;
}

// Inserts or replaces a value. No reference is added here, yet one is released when an object is
// replaced or deleted, so an object must arrive with a reference that the store then owns.
HRESULT TAttributeStore::Set(REFGUID key, TAttrValue value) {
  TUnknownRef old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(key);
    if (it != items_.end()) {
      if (auto* u = std::get_if<TUnknownRef>(&it->second)) old = *u;
      it->second = std::move(value);
    } else {
      items_.emplace(key, std::move(value));
    }
  }
  // Releasing may run the old object's destructor, so it waits until mutex_ is free; a destructor
  // that touched this store would otherwise deadlock.
  if (old.p) old.p->Release();
  return S_OK;
}

HRESULT TAttributeStore::DeleteItem(REFGUID key) {
  TUnknownRef old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(key);
    // Deleting a missing key counts as success, so callers need not check first.
    if (it == items_.end()) return S_OK;
    if (auto* u = std::get_if<TUnknownRef>(&it->second)) old = *u;
    items_.erase(it);
  }
  if (old.p) old.p->Release();
  return S_OK;
}

HRESULT TAttributeStore::DeleteAllItems() {
  std::map<GUID, TAttrValue> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the store in one step under the lock, and the objects are then released
    // from the local map. Other threads see either all items or none, and no foreign destructor
    // runs while the mutex is held.
    gone.swap(items_);
  }
  for (auto& [k, v] : gone)
    if (auto* u = std::get_if<TUnknownRef>(&v); u && u->p) u->p->Release();
  return S_OK;
}

HRESULT TAttributeStore::GetCount(UINT32* pCount) {
  if (!pCount) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *pCount = UINT32(items_.size());
  return S_OK;
}

// Replaces the content of pDest rather than merging into it: keys found only in the destination
// are lost.
HRESULT TAttributeStore::CopyAllItems(IMFAttributes* pDest) {
  if (!pDest) return E_POINTER;
  std::map<GUID, TAttrValue> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Working from a snapshot means this store's lock is not held while pDest takes its own, so
    // two stores copying into each other cannot deadlock.
    copy = items_;
  }
  pDest->DeleteAllItems();
  for (auto& [k, v] : copy) {
    // Each value goes through the setter for its stored type, since pDest is known only by its
    // interface and its map cannot be assigned directly.
    if (auto* u = std::get_if<UINT32>(&v)) pDest->SetUINT32(k, *u);
    else if (auto* u64 = std::get_if<UINT64>(&v)) pDest->SetUINT64(k, *u64);
    else if (auto* d = std::get_if<double>(&v)) pDest->SetDouble(k, *d);
    else if (auto* g = std::get_if<GUID>(&v)) pDest->SetGUID(k, *g);
    else if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) pDest->SetBlob(k, b->data(), UINT32(b->size()));
    else if (auto* o = std::get_if<TUnknownRef>(&v)) pDest->SetUnknown(k, o->p);
  }
  return S_OK;
}

// ---- plain attribute object
namespace {
class TAttributes final : public TAttributesObject<IMFAttributes> {};

// ---- media type
class TMediaType final : public TAttributesObject<IMFMediaType> {
 public:
  HRESULT GetMajorType(GUID* pMajor) override { return store_.GetGUID(MF_MT_MAJOR_TYPE, pMajor); }
  HRESULT IsCompressedFormat(BOOL* p) override {
    if (!p) return E_POINTER;
    UINT32 independent = 0;
    *p = !(SUCCEEDED(store_.GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent)) && independent);
    return S_OK;
  }
  HRESULT GetRepresentation(GUID rep, void** ppv) override;
  // Undoes the two allocations of GetRepresentation. The format block goes first because its
  // pointer lives inside the outer structure; a null pv is accepted.
  HRESULT FreeRepresentation(GUID, void* pv) override {
    auto* am = static_cast<AM_MEDIA_TYPE*>(pv);
    if (am) {
      CoTaskMemFree(am->pbFormat);
      CoTaskMemFree(am);
    }
    return S_OK;
  }

 protected:
  bool IsOwnInterface(REFIID riid) const override { return riid == IID_IMFMediaType; }
};

// These layouts store 8 bits of luma per pixel plus two chroma planes at quarter resolution: 8 + 2
// + 2 = 12. Zero means no fixed packed size is known, and the caller then skips computing one.
WORD BitsForSubtype(const GUID& sub) {
  if (sub == MFVideoFormat_YV12 || sub == MFVideoFormat_IYUV || sub == MFVideoFormat_I420 || sub == MFVideoFormat_NV12)
    return 12;
  return 0;
}

// Builds an AM_MEDIA_TYPE with a separately allocated format block, to be freed through
// FreeRepresentation. *ppv is set only once both parts exist, so a failed call leaves it null and
// frees what it had allocated.
HRESULT TMediaType::GetRepresentation(GUID rep, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  GUID major{}, sub{};
  if (FAILED(store_.GetGUID(MF_MT_MAJOR_TYPE, &major))) return MF_E_INVALIDMEDIATYPE;
  // A missing subtype is tolerated for video and leaves sub zeroed. For audio the wave format
  // conversion below rejects it.
  store_.GetGUID(MF_MT_SUBTYPE, &sub);
  const bool video = major == MFMediaType_Video;
  const bool audio = major == MFMediaType_Audio;
  // The generic request becomes a concrete format before the check below. A major type that is
  // neither video nor audio gets FORMAT_WaveFormatEx here and is then refused as not being audio.
  if (rep == AM_MEDIA_TYPE_REPRESENTATION) rep = video ? FORMAT_VideoInfo2 : FORMAT_WaveFormatEx;
  if ((rep == FORMAT_VideoInfo || rep == FORMAT_VideoInfo2) ? !video : (rep == FORMAT_WaveFormatEx ? !audio : true))
    return MF_E_INVALIDMEDIATYPE;

  auto* am = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!am) return E_OUTOFMEMORY;
  std::memset(am, 0, sizeof(*am));
  am->majortype = major;
  am->subtype = sub;
  am->formattype = rep;
  // v is reused for several attributes, and a failed read leaves the previous value in it, which
  // is why each use tests the result of the read first.
  UINT32 v = 0;
  am->bFixedSizeSamples = SUCCEEDED(store_.GetUINT32(MF_MT_FIXED_SIZE_SAMPLES, &v)) && v;
  am->bTemporalCompression = !(SUCCEEDED(store_.GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &v)) && v);
  if (SUCCEEDED(store_.GetUINT32(MF_MT_SAMPLE_SIZE, &v))) am->lSampleSize = v;

  if (audio) {
    WAVEFORMATEX* wf = nullptr;
    UINT32 size = 0;
    HRESULT hr = MFCreateWaveFormatExFromMFMediaType(this, &wf, &size);
    if (FAILED(hr)) {
      CoTaskMemFree(am);
      return hr;
    }
    // Ownership of the wave block passes to am. Both come from CoTaskMemAlloc, so
    // FreeRepresentation can release either kind of format block the same way.
    am->pbFormat = reinterpret_cast<BYTE*>(wf);
    am->cbFormat = size;
    *ppv = am;
    return S_OK;
  }

  UINT64 packed = 0;
  store_.GetUINT64(MF_MT_FRAME_SIZE, &packed);
  // Width sits in the high 32 bits and height in the low 32, so 1920x1080 is stored as (1920 <<
  // 32) | 1080. Without the attribute, packed stays 0 and the header reports 0x0.
  const LONG w = LONG(packed >> 32), h = LONG(packed & 0xFFFFFFFFu);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof(BITMAPINFOHEADER);
  bih.biWidth = w;
  bih.biHeight = h;
  bih.biPlanes = 1;
  bih.biBitCount = BitsForSubtype(sub);
  bih.biCompression = sub.Data1;
  // An explicit sample size wins. Otherwise the size is computed for the 12-bit layouts and left
  // at 0 for other subtypes, such as H.264, whose frames vary in size.
  bih.biSizeImage = am->lSampleSize ? am->lSampleSize : (bih.biBitCount ? PackedFrameSize(UINT32(w), UINT32(h)) : 0);
  REFERENCE_TIME avg = 0;
  UINT64 rate = 0;
  // The rate is numerator over denominator, and its inverse in 100 ns units is the frame time:
  // 30000/1001 gives 10000000 * 1001 / 30000 = 333666 after truncation. A zero numerator would
  // divide by zero, so avg then stays 0.
  if (SUCCEEDED(store_.GetUINT64(MF_MT_FRAME_RATE, &rate)) && UINT32(rate >> 32) != 0)
    avg = REFERENCE_TIME(10000000.0 * double(UINT32(rate)) / double(UINT32(rate >> 32)));
  const RECT r{0, 0, w, h};
  if (rep == FORMAT_VideoInfo) {
    auto* vi = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!vi) {
      CoTaskMemFree(am);
      return E_OUTOFMEMORY;
    }
    std::memset(vi, 0, sizeof(*vi));
    vi->rcSource = r;
    vi->rcTarget = r;
    vi->AvgTimePerFrame = avg;
    vi->bmiHeader = bih;
    am->pbFormat = reinterpret_cast<BYTE*>(vi);
    am->cbFormat = sizeof(VIDEOINFOHEADER);
  } else {
    auto* vi = static_cast<VIDEOINFOHEADER2*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER2)));
    if (!vi) {
      CoTaskMemFree(am);
      return E_OUTOFMEMORY;
    }
    std::memset(vi, 0, sizeof(*vi));
    vi->rcSource = r;
    vi->rcTarget = r;
    vi->AvgTimePerFrame = avg;
    vi->dwPictAspectRatioX = DWORD(w);
    vi->dwPictAspectRatioY = DWORD(h);
    vi->bmiHeader = bih;
    am->pbFormat = reinterpret_cast<BYTE*>(vi);
    am->cbFormat = sizeof(VIDEOINFOHEADER2);
  }
  *ppv = am;
  return S_OK;
}

// ---- memory buffer
class TMemoryBuffer final : public IMFMediaBuffer {
 public:
  // The storage is zero-filled and the current length starts at 0: a writer must call
  // SetCurrentLength, or readers see an empty buffer.
  explicit TMemoryBuffer(DWORD maxLength) : data_(maxLength) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFMediaBuffer) {
      *ppv = static_cast<IMFMediaBuffer*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.DoAddRef(); }
  ULONG Release() override {
    ULONG left;
    // The count is copied to a local because members are gone after delete this.
    if (refs_.DoRelease(&left)) delete this;
    return left;
  }
  // Does not give exclusive access. mutex_ is held only during the call, and locks_ merely counts,
  // so several callers can hold the pointer at once and must coordinate their own reads and
  // writes.
  HRESULT Lock(BYTE** pp, DWORD* pMax, DWORD* pCur) override {
    if (!pp) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    ++locks_;
    *pp = data_.data();
    if (pMax) *pMax = DWORD(data_.size());
    if (pCur) *pCur = current_;
    return S_OK;
  }
  HRESULT Unlock() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An Unlock without a matching Lock fails instead of wrapping the unsigned counter around.
    if (locks_ == 0) return E_FAIL;
    --locks_;
    return S_OK;
  }
  HRESULT GetCurrentLength(DWORD* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *p = current_;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > data_.size()) return E_INVALIDARG;
    current_ = n;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = DWORD(data_.size());
    return S_OK;
  }

 private:
  TRefCounted refs_;
  std::mutex mutex_;
  std::vector<uint8_t> data_;
  DWORD current_ = 0;
  unsigned locks_ = 0;
};

// ---- sample
class TSample final : public TAttributesObject<IMFSample> {
 public:
  ~TSample() override { RemoveAllBuffers(); }
  HRESULT GetSampleFlags(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = flags_;
    return S_OK;
  }
  HRESULT SetSampleFlags(DWORD f) override {
    flags_ = f;
    return S_OK;
  }
  HRESULT GetSampleTime(LONGLONG* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // The separate flag distinguishes a sample that was never stamped from one whose time is a
    // legitimate 0; the duration works the same way.
    if (!hasTime_) return MF_E_NO_SAMPLE_TIMESTAMP;
    *p = time_;
    return S_OK;
  }
  HRESULT SetSampleTime(LONGLONG t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    time_ = t;
    hasTime_ = true;
    return S_OK;
  }
  HRESULT GetSampleDuration(LONGLONG* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasDuration_) return MF_E_NO_SAMPLE_DURATION;
    *p = duration_;
    return S_OK;
  }
  HRESULT SetSampleDuration(LONGLONG d) override {
    std::lock_guard<std::mutex> lock(mutex_);
    duration_ = d;
    hasDuration_ = true;
    return S_OK;
  }
  HRESULT GetBufferCount(DWORD* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *p = DWORD(buffers_.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(DWORD i, IMFMediaBuffer** pp) override {
    if (!pp) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= buffers_.size()) return E_INVALIDARG;
    *pp = buffers_[i];
    (*pp)->AddRef();
    return S_OK;
  }
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** pp) override;
  HRESULT AddBuffer(IMFMediaBuffer* b) override {
    if (!b) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    b->AddRef();
    buffers_.push_back(b);
    return S_OK;
  }
  HRESULT RemoveBufferByIndex(DWORD i) override {
    IMFMediaBuffer* b = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (i >= buffers_.size()) return E_INVALIDARG;
      b = buffers_[i];
      // The list's reference moves to b and is released after the lock ends, so a buffer's
      // destructor never runs under the sample's mutex. Later buffers shift down by one index.
      buffers_.erase(buffers_.begin() + i);
    }
    b->Release();
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override {
    std::vector<IMFMediaBuffer*> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone.swap(buffers_);
    }
    for (auto* b : gone) b->Release();
    return S_OK;
  }
  HRESULT GetTotalLength(DWORD* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // Summed in 64 bits because the total of several DWORD lengths can pass 32 bits; such a total
    // is reported as a failure rather than truncated.
    uint64_t total = 0;
    for (auto* b : buffers_) {
      DWORD n = 0;
      b->GetCurrentLength(&n);
      total += n;
    }
    if (total > UINT32_MAX) return E_FAIL;
    *p = DWORD(total);
    return S_OK;
  }
  HRESULT CopyToBuffer(IMFMediaBuffer* dest) override {
    if (!dest) return E_POINTER;
    std::vector<uint8_t> bytes;
    // Called without mutex_ held, because ReadSampleBytes comes back through GetBufferCount and
    // GetBufferByIndex, which lock it themselves.
    if (!ReadSampleBytes(this, bytes)) return E_FAIL;
    BYTE* p = nullptr;
    DWORD max = 0;
    HRESULT hr = dest->Lock(&p, &max, nullptr);
    if (FAILED(hr)) return hr;
    if (bytes.size() > max) {
      dest->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    dest->Unlock();
    return dest->SetCurrentLength(DWORD(bytes.size()));
  }

 protected:
  bool IsOwnInterface(REFIID riid) const override { return riid == IID_IMFSample; }

 private:
  std::mutex mutex_;
  std::vector<IMFMediaBuffer*> buffers_;
  DWORD flags_ = 0;
  LONGLONG time_ = 0, duration_ = 0;
  bool hasTime_ = false, hasDuration_ = false;
};

// Returns one buffer holding all the sample's bytes. A single buffer is handed back as it is,
// without copying, and several are merged and replaced in the sample: 100 and 50 valid bytes
// become one 150-byte buffer. In both cases the caller shares the buffer with the sample, so
// writes through it change the sample. An empty sample fails.
HRESULT TSample::ConvertToContiguousBuffer(IMFMediaBuffer** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffers_.empty()) return E_FAIL;
    if (buffers_.size() == 1) {
      *pp = buffers_[0];
      (*pp)->AddRef();
      return S_OK;
    }
  }
  std::vector<uint8_t> bytes;
  if (!ReadSampleBytes(this, bytes)) return E_FAIL;
  auto* merged = new TMemoryBuffer(DWORD(bytes.size()));
  BYTE* p = nullptr;
  merged->Lock(&p, nullptr, nullptr);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  merged->Unlock();
  merged->SetCurrentLength(DWORD(bytes.size()));
  RemoveAllBuffers();
  // AddBuffer takes a second reference, so the sample and the caller each own one.
  AddBuffer(merged);
  *pp = merged;  // keeps the creation reference for the caller
  return S_OK;
}

}  // namespace

IMFAttributes* NewAttributes() { return new TAttributes(); }
IMFMediaType* NewMediaType() { return new TMediaType(); }
IMFSample* NewSample() { return new TSample(); }
IMFMediaBuffer* NewMemoryBuffer(DWORD maxLength) { return new TMemoryBuffer(maxLength); }

// Appends the valid bytes of each buffer in index order. The result replaces the content of out;
// on failure out may hold the buffers read so far, so callers must check the return value. A
// sample without buffers succeeds with no bytes.
bool ReadSampleBytes(IMFSample* sample, std::vector<uint8_t>& out) {
  out.clear();
  DWORD count = 0;
  if (!sample || FAILED(sample->GetBufferCount(&count))) return false;
  for (DWORD i = 0; i < count; ++i) {
    IMFMediaBuffer* b = nullptr;
    if (FAILED(sample->GetBufferByIndex(i, &b))) return false;
    BYTE* p = nullptr;
    DWORD cur = 0;
    if (FAILED(b->Lock(&p, nullptr, &cur))) {
      b->Release();
      return false;
    }
    // Copies up to the current length, not the capacity, so unused space at the end of a buffer
    // never lands between two buffers' data.
    out.insert(out.end(), p, p + cur);
    b->Unlock();
    b->Release();
  }
  return true;
}

}  // namespace qelmf

// ---- Media Foundation functions
namespace {
std::mutex gStartupMutex;
// Counts nested startups: after two MFStartup calls and one MFShutdown the layer still reports
// itself as started.
int gStartups = 0;
}  // namespace

bool QelMFIsStarted() {
  std::lock_guard<std::mutex> lock(gStartupMutex);
  return gStartups > 0;
}

HRESULT MFStartup(ULONG Version, DWORD) {
  if ((Version >> 16) != (MF_VERSION >> 16)) return E_INVALIDARG;  // the SDK major version must match
  std::lock_guard<std::mutex> lock(gStartupMutex);
  ++gStartups;
  return S_OK;
}

HRESULT MFShutdown() {
  std::lock_guard<std::mutex> lock(gStartupMutex);
  // Surplus shutdowns stop at zero; a negative count would swallow the next MFStartup.
  if (gStartups > 0) --gStartups;
  return S_OK;
}

// The initial size hint is ignored, as the store's map grows with each insertion.
HRESULT MFCreateAttributes(IMFAttributes** pp, UINT32) {
  if (!pp) return E_POINTER;
  *pp = qelmf::NewAttributes();
  return S_OK;
}
HRESULT MFCreateMediaType(IMFMediaType** pp) {
  if (!pp) return E_POINTER;
  *pp = qelmf::NewMediaType();
  return S_OK;
}
HRESULT MFCreateSample(IMFSample** pp) {
  if (!pp) return E_POINTER;
  *pp = qelmf::NewSample();
  return S_OK;
}
HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  // The capacity comes from the caller and is allocated in the constructor, so a request too large
  // for memory is turned into an error code here instead of an exception crossing the COM-style
  // interface.
  try {
    *pp = qelmf::NewMemoryBuffer(cbMaxLength);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Fills a media type from a wave header. All checks come before DeleteAllItems, so a rejected
// header leaves the previous content of t intact.
HRESULT MFInitMediaTypeFromWaveFormatEx(IMFMediaType* t, const WAVEFORMATEX* wf, UINT32 cbBufSize) {
  if (!t || !wf) return E_POINTER;
  // The first test must pass before cbSize may be read, since a shorter buffer would not contain
  // that field. The second makes sure the announced extra bytes are inside the buffer too.
  if (cbBufSize < sizeof(WAVEFORMATEX) || cbBufSize < sizeof(WAVEFORMATEX) + wf->cbSize) return E_INVALIDARG;
  GUID sub{};
  bool extensible = false;
  const WAVEFORMATEXTENSIBLE* ext = nullptr;
  if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // 22 is the size of what the extensible form adds: a 2-byte sample field, a 4-byte channel
    // mask and a 16-byte subformat GUID.
    if (wf->cbSize < 22 || cbBufSize < sizeof(WAVEFORMATEXTENSIBLE)) return E_INVALIDARG;
    ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
    sub = ext->SubFormat;
    extensible = true;
  } else {
    sub = MFMakeFourCCGuid(wf->wFormatTag);
  }
  if (wf->nChannels == 0 || wf->nSamplesPerSec == 0) return E_INVALIDARG;
  t->DeleteAllItems();
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  t->SetGUID(MF_MT_SUBTYPE, sub);
  t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, wf->nChannels);
  t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, wf->nSamplesPerSec);
  t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, wf->nAvgBytesPerSec);
  t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, wf->nBlockAlign);
  // Left unset when zero, as with codecs that have no fixed sample width; the reverse conversion
  // reads a missing value as 0.
  if (wf->wBitsPerSample) t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, wf->wBitsPerSample);
  // Marks uncompressed audio, which is what makes IsCompressedFormat answer FALSE for it.
  if (sub == MFAudioFormat_PCM || sub == MFAudioFormat_Float) t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  if (extensible) {
    t->SetUINT32(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, ext->Samples.wValidBitsPerSample);
    t->SetUINT32(MF_MT_AUDIO_CHANNEL_MASK, ext->dwChannelMask);
  } else {
    // Records that the source was a plain header, so converting back yields a plain header even
    // for a layout that would otherwise become extensible. The codec bytes that follow the header
    // are kept as user data.
    t->SetUINT32(MF_MT_AUDIO_PREFER_WAVEFORMATEX, 1);
    if (wf->cbSize) t->SetBlob(MF_MT_USER_DATA, reinterpret_cast<const UINT8*>(wf + 1), wf->cbSize);
  }
  return S_OK;
}

// Builds the wave header for an audio media type in CoTaskMemAlloc memory that the caller frees.
// *ppWF is null after a failure past the pointer check, and pcbSize is optional.
HRESULT MFCreateWaveFormatExFromMFMediaType(IMFMediaType* t, WAVEFORMATEX** ppWF, UINT32* pcbSize, UINT32 Flags) {
  if (!t || !ppWF) return E_POINTER;
  *ppWF = nullptr;
  GUID major{}, sub{};
  if (FAILED(t->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Audio) return MF_E_INVALIDMEDIATYPE;
  if (FAILED(t->GetGUID(MF_MT_SUBTYPE, &sub))) return MF_E_INVALIDMEDIATYPE;
  const UINT32 channels = MFGetAttributeUINT32(t, MF_MT_AUDIO_NUM_CHANNELS, 0);
  const UINT32 rate = MFGetAttributeUINT32(t, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
  const UINT32 bits = MFGetAttributeUINT32(t, MF_MT_AUDIO_BITS_PER_SAMPLE, 0);
  const UINT32 block = MFGetAttributeUINT32(t, MF_MT_AUDIO_BLOCK_ALIGNMENT, 0);
  const UINT32 avg = MFGetAttributeUINT32(t, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0);
  // Without its own attribute the valid width equals the container width, so plain 16-bit audio is
  // not mistaken for padded samples.
  const UINT32 valid = MFGetAttributeUINT32(t, MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, bits);
  UINT32 mask = 0;
  const bool hasMask = SUCCEEDED(t->GetUINT32(MF_MT_AUDIO_CHANNEL_MASK, &mask));
  // Channels, bits and block alignment end up in 16-bit fields, so larger values are refused
  // instead of being cut off by the WORD casts below.
  if (channels == 0 || channels > 0xFFFF || rate == 0 || bits > 0xFFFF || block > 0xFFFF) return MF_E_INVALIDMEDIATYPE;
  // Rebuilding the GUID from its first field proves that the rest follows the wave-tag pattern. A
  // FOURCC subtype such as H264 fails on Data1 alone, being larger than 0xFFFF.
  const bool basicTag = sub.Data1 <= 0xFFFF && sub == MFMakeFourCCGuid(sub.Data1);
  if (!basicTag) return MF_E_INVALIDMEDIATYPE;
  const bool prefer = MFGetAttributeUINT32(t, MF_MT_AUDIO_PREFER_WAVEFORMATEX, 0) != 0;
  const bool plainFits = channels <= 2 && bits <= 16 && valid == bits;
  // Stereo 16-bit fits the plain header. Six channels at 16 bits, or stereo 32-bit float, becomes
  // extensible unless the type prefers the plain form; the force flag overrides that preference.
  const bool extensible = (Flags & MFWaveFormatExConvertFlag_ForceExtensible) || (!prefer && !plainFits);
  std::vector<uint8_t> extra;
  if (!extensible) {
    UINT32 n = 0;
    if (SUCCEEDED(t->GetBlobSize(MF_MT_USER_DATA, &n)) && n) {
      extra.resize(n);
      t->GetBlob(MF_MT_USER_DATA, extra.data(), n, &n);
    }
  }
  const UINT32 size = extensible ? UINT32(sizeof(WAVEFORMATEXTENSIBLE)) : UINT32(sizeof(WAVEFORMATEX) + extra.size());
  auto* wf = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
  if (!wf) return E_OUTOFMEMORY;
  std::memset(wf, 0, size);
  wf->wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WORD(sub.Data1);
  wf->nChannels = WORD(channels);
  wf->nSamplesPerSec = rate;
  wf->nAvgBytesPerSec = avg;
  wf->nBlockAlign = WORD(block);
  wf->wBitsPerSample = WORD(bits);
  if (extensible) {
    auto* ext = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(wf);
    wf->cbSize = 22;
    ext->Samples.wValidBitsPerSample = WORD(valid);
    // A stored mask is used even when it is 0. Otherwise mono maps to the front centre and stereo
    // to front left and right; larger layouts get 0, because the channel count alone does not tell
    // which speakers are meant.
    ext->dwChannelMask = hasMask ? mask
                                 : (channels == 1 ? SPEAKER_FRONT_CENTER
                                                  : (channels == 2 ? SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT : 0));
    ext->SubFormat = sub;
  } else {
    wf->cbSize = WORD(extra.size());
    // wf + 1 points just past the fixed header, where the plain form keeps its cbSize extra bytes;
    // size already includes them.
    if (!extra.empty()) std::memcpy(wf + 1, extra.data(), extra.size());
  }
  *ppWF = wf;
  if (pcbSize) *pcbSize = size;
  return S_OK;
}
