// Inside the layer: the reference-counted object base, the attribute store and the concrete
// media type, memory buffer and sample, shared by the transforms and the source reader.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/mf/MFApi.h"

namespace qelmf {

// One attribute value: the kinds IMFAttributes carries.
struct TUnknownRef {
  IUnknown* p = nullptr;
};
using TAttrValue = std::variant<UINT32, UINT64, double, GUID, std::vector<uint8_t>, TUnknownRef>;

class TAttributeStore {
 public:
  TAttributeStore() = default;
  ~TAttributeStore();
  TAttributeStore(const TAttributeStore&) = delete;
  TAttributeStore& operator=(const TAttributeStore&) = delete;

  HRESULT GetItem(REFGUID key, PROPVARIANT* pValue);
  HRESULT GetUINT32(REFGUID key, UINT32* pValue);
  HRESULT GetUINT64(REFGUID key, UINT64* pValue);
  HRESULT GetDouble(REFGUID key, double* pValue);
  HRESULT GetGUID(REFGUID key, GUID* pValue);
  HRESULT GetBlobSize(REFGUID key, UINT32* pSize);
  HRESULT GetBlob(REFGUID key, UINT8* pBuf, UINT32 bufSize, UINT32* pBlobSize);
  HRESULT GetUnknown(REFGUID key, REFIID riid, void** ppv);
  HRESULT Set(REFGUID key, TAttrValue value);
  HRESULT DeleteItem(REFGUID key);
  HRESULT DeleteAllItems();
  HRESULT GetCount(UINT32* pCount);
  HRESULT CopyAllItems(IMFAttributes* pDest);

 private:
  std::mutex mutex_;
  std::map<GUID, TAttrValue> items_;
};

// IMFAttributes methods over a store, plus reference counting, for any interface derived from it.
template <class Base>
class TAttributesObject : public Base {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes || IsOwnInterface(riid)) {
      *ppv = static_cast<Base*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetItem(REFGUID k, PROPVARIANT* v) override { return store_.GetItem(k, v); }
  HRESULT GetUINT32(REFGUID k, UINT32* v) override { return store_.GetUINT32(k, v); }
  HRESULT GetUINT64(REFGUID k, UINT64* v) override { return store_.GetUINT64(k, v); }
  HRESULT GetDouble(REFGUID k, double* v) override { return store_.GetDouble(k, v); }
  HRESULT GetGUID(REFGUID k, GUID* v) override { return store_.GetGUID(k, v); }
  HRESULT GetBlobSize(REFGUID k, UINT32* v) override { return store_.GetBlobSize(k, v); }
  HRESULT GetBlob(REFGUID k, UINT8* b, UINT32 n, UINT32* s) override { return store_.GetBlob(k, b, n, s); }
  HRESULT GetUnknown(REFGUID k, REFIID riid, void** ppv) override { return store_.GetUnknown(k, riid, ppv); }
  HRESULT SetUINT32(REFGUID k, UINT32 v) override { return store_.Set(k, v); }
  HRESULT SetUINT64(REFGUID k, UINT64 v) override { return store_.Set(k, v); }
  HRESULT SetDouble(REFGUID k, double v) override { return store_.Set(k, v); }
  HRESULT SetGUID(REFGUID k, REFGUID v) override { return store_.Set(k, v); }
  HRESULT SetBlob(REFGUID k, const UINT8* b, UINT32 n) override {
    if (!b && n) return E_POINTER;
    return store_.Set(k, std::vector<uint8_t>(b, b + n));
  }
  HRESULT SetUnknown(REFGUID k, IUnknown* p) override {
    if (p) p->AddRef();
    return store_.Set(k, TUnknownRef{p});
  }
  HRESULT DeleteItem(REFGUID k) override { return store_.DeleteItem(k); }
  HRESULT DeleteAllItems() override { return store_.DeleteAllItems(); }
  HRESULT GetCount(UINT32* n) override { return store_.GetCount(n); }
  HRESULT CopyAllItems(IMFAttributes* d) override { return store_.CopyAllItems(d); }

 protected:
  virtual bool IsOwnInterface(REFIID) const { return false; }
  TAttributeStore store_;

 private:
  std::atomic<ULONG> refs_{1};
};

// Creates the concrete objects with one reference.
IMFAttributes* NewAttributes();
IMFMediaType* NewMediaType();
IMFSample* NewSample();
IMFMediaBuffer* NewMemoryBuffer(DWORD maxLength);

// Reads a sample's bytes into out (all its buffers in order). False when it has none readable.
bool ReadSampleBytes(IMFSample* sample, std::vector<uint8_t>& out);

// Frame layout of the packed 4:2:0 outputs: chroma planes of (w/2) x (h/2).
inline uint32_t PackedFrameSize(uint32_t w, uint32_t h) { return w * h + 2 * (w / 2) * (h / 2); }

// Reference counting for objects that are not attribute stores.
class TRefCounted {
 public:
  ULONG DoAddRef() { return ++refs_; }
  bool DoRelease(ULONG* left) {
    *left = --refs_;
    return *left == 0;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace qelmf
