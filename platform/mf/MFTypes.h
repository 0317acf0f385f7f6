// Media Foundation types the engine was written against: GUIDs, result codes, variants,
// audio and video format records, and the object interfaces (attributes, media types,
// buffers, samples, transforms, the source reader). Implemented over FFmpeg's libraries.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/win32/Win32Guid.h"
#include "platform/win32/Win32Types.h"

// ---- GUIDs (GUID, IID, REFGUID... and the wave-format records come from the Win32 layer)
using UINT8 = uint8_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using INT64 = int64_t;
using ULONG_PTR = uintptr_t;
using MFTIME = int64_t;

// These are declarations only, so each identifier needs exactly one definition in a linked source
// file. Code compares them by value, never by address.
extern const GUID GUID_NULL;
// major types and subtypes
extern const GUID MFMediaType_Audio;
extern const GUID MFMediaType_Video;
extern const GUID MFVideoFormat_H264;
extern const GUID MFVideoFormat_YV12;
extern const GUID MFVideoFormat_IYUV;
extern const GUID MFVideoFormat_I420;
extern const GUID MFVideoFormat_NV12;
extern const GUID MFAudioFormat_PCM;
extern const GUID MFAudioFormat_Float;
extern const GUID MFAudioFormat_AAC;
extern const GUID MFAudioFormat_MP3;
extern const GUID MFAudioFormat_FLAC;
extern const GUID MFAudioFormat_WMAudioV8;
// media type attributes
extern const GUID MF_MT_MAJOR_TYPE;
extern const GUID MF_MT_SUBTYPE;
extern const GUID MF_MT_ALL_SAMPLES_INDEPENDENT;
extern const GUID MF_MT_FIXED_SIZE_SAMPLES;
extern const GUID MF_MT_COMPRESSED;
extern const GUID MF_MT_SAMPLE_SIZE;
// Two 32-bit halves share one UINT64, width high and height low: 1920x1080 is stored as
// 0x0000078000000438. Swapping the halves still yields a valid number, so nothing reports the
// mistake.
extern const GUID MF_MT_FRAME_SIZE;
// Packed the same way, numerator high and denominator low, so 30000/1001 stays exact instead of
// being rounded to 29.97.
extern const GUID MF_MT_FRAME_RATE;
extern const GUID MF_MT_PIXEL_ASPECT_RATIO;
extern const GUID MF_MT_INTERLACE_MODE;
// A signed stride kept in a UINT32 attribute. A bottom-up image with rows of 1920 bytes is stored
// as 0xFFFFF880, so cast to a signed 32-bit value before using it in pointer arithmetic.
extern const GUID MF_MT_DEFAULT_STRIDE;
extern const GUID MF_MT_MPEG_SEQUENCE_HEADER;
extern const GUID MF_MT_AUDIO_NUM_CHANNELS;
extern const GUID MF_MT_AUDIO_SAMPLES_PER_SECOND;
extern const GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND;
// For PCM this is channels times bytes per sample, and the average byte rate is this times the
// sample rate: 16-bit stereo at 48000 Hz gives 4 and 192000. The three attributes must agree when
// one is changed.
extern const GUID MF_MT_AUDIO_BLOCK_ALIGNMENT;
extern const GUID MF_MT_AUDIO_BITS_PER_SAMPLE;
// May be smaller than the container size in MF_MT_AUDIO_BITS_PER_SAMPLE, as with 24 valid bits in
// a 32-bit sample. Step through memory by the container size.
extern const GUID MF_MT_AUDIO_VALID_BITS_PER_SAMPLE;
extern const GUID MF_MT_AUDIO_CHANNEL_MASK;
extern const GUID MF_MT_AUDIO_PREFER_WAVEFORMATEX;
extern const GUID MF_MT_USER_DATA;
// sample attributes
extern const GUID MFSampleExtension_CleanPoint;
extern const GUID MFSampleExtension_Discontinuity;
// transform attributes and codec properties
extern const GUID MF_LOW_LATENCY;
extern const GUID MF_SA_D3D_AWARE;
extern const GUID CODECAPI_AVDecNumWorkerThreads;
extern const GUID CODECAPI_AVLowLatencyMode;
// presentation attributes
extern const GUID MF_PD_DURATION;
extern const GUID MF_PD_TOTAL_FILE_SIZE;
// DirectShow representations of a media type
extern const GUID AM_MEDIA_TYPE_REPRESENTATION;
extern const GUID FORMAT_VideoInfo;
extern const GUID FORMAT_VideoInfo2;
extern const GUID FORMAT_WaveFormatEx;
// classes and interfaces
extern const GUID CLSID_CMSH264DecoderMFT;
extern const GUID CLSID_CResamplerMediaObject;
extern const GUID IID_IUnknown;
extern const GUID IID_IMFAttributes;
extern const GUID IID_IMFMediaType;
extern const GUID IID_IMFMediaBuffer;
extern const GUID IID_IMFSample;
extern const GUID IID_IMFTransform;
extern const GUID IID_ICodecAPI;
extern const GUID IID_IWMResamplerProps;
extern const GUID IID_IMFSourceReader;

// ---- result codes
#define MF_E_PLATFORM_NOT_INITIALIZED ((HRESULT)0xC00D36B0)
// The cast matters: 0xC00D36B1 is an unsigned literal, and only as a signed 32-bit HRESULT does
// its top bit make it negative, which is what a failure test looks at.
#define MF_E_BUFFERTOOSMALL ((HRESULT)0xC00D36B1)
#define MF_E_INVALIDREQUEST ((HRESULT)0xC00D36B2)
#define MF_E_INVALIDSTREAMNUMBER ((HRESULT)0xC00D36B3)
#define MF_E_INVALIDMEDIATYPE ((HRESULT)0xC00D36B4)
#define MF_E_NOTACCEPTING ((HRESULT)0xC00D36B5)
#define MF_E_NOT_INITIALIZED ((HRESULT)0xC00D36B6)
#define MF_E_NO_MORE_TYPES ((HRESULT)0xC00D36B9)
#define MF_E_INVALIDTYPE ((HRESULT)0xC00D36BD)
#define MF_E_INVALID_FILE_FORMAT ((HRESULT)0xC00D36BC)
#define MF_E_UNSUPPORTED_BYTESTREAM_TYPE ((HRESULT)0xC00D36C4)
#define MF_E_UNSUPPORTED_TIME_FORMAT ((HRESULT)0xC00D36C5)
#define MF_E_NO_SAMPLE_TIMESTAMP ((HRESULT)0xC00D36C8)
#define MF_E_NO_SAMPLE_DURATION ((HRESULT)0xC00D36C9)
#define MF_E_ATTRIBUTENOTFOUND ((HRESULT)0xC00D36E6)
#define MF_E_TOPO_CODEC_NOT_FOUND ((HRESULT)0xC00D5212)
#define MF_E_TRANSFORM_TYPE_NOT_SET ((HRESULT)0xC00D6D60)
// This code and MF_E_TRANSFORM_NEED_MORE_INPUT are failures by sign but ordinary steps of a
// transform's loop. Compare against them before a general failure test, or normal streaming looks
// like an error.
#define MF_E_TRANSFORM_STREAM_CHANGE ((HRESULT)0xC00D6D61)
#define MF_E_TRANSFORM_NEED_MORE_INPUT ((HRESULT)0xC00D6D72)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)

// ---- variants (only the kinds these interfaces carry)
using VARTYPE = uint16_t;
// The tag selects the union member to read: VT_I4 lVal, VT_UI4 ulVal, VT_I8 hVal, VT_UI8 uhVal,
// VT_R8 dblVal, VT_BOOL boolVal, VT_CLSID puuid. VT_EMPTY has no member.
#define VT_EMPTY 0
#define VT_I4 3
#define VT_R8 5
#define VT_BOOL 11
#define VT_UI4 19
#define VT_I8 20
#define VT_UI8 21
#define VT_CLSID 72
// True is -1, all bits set, so test boolVal against zero; a comparison with 1 fails.
#define VARIANT_TRUE ((int16_t)-1)
#define VARIANT_FALSE ((int16_t)0)
// The tag and three reserved words fill 8 bytes, which puts the 8-byte union at offset 8. There
// are no default initialisers, so a local record holds an arbitrary tag until PropVariantInit or
// an assignment sets it.
struct PROPVARIANT {
  VARTYPE vt;
  uint16_t wReserved1, wReserved2, wReserved3;
  union {
    int32_t lVal;
    uint32_t ulVal;
    int64_t hVal;
    uint64_t uhVal;
    double dblVal;
    int16_t boolVal;
    // The only member that refers to memory outside the record. Copying the struct copies the
    // pointer and not the GUID, so two copies must not both be cleared.
    GUID* puuid;
  };
};
using VARIANT = PROPVARIANT;
void PropVariantInit(PROPVARIANT* pv);
// Depends on a valid tag to know what has to be released, so run it only on a record that was
// initialised or filled in.
HRESULT PropVariantClear(PROPVARIANT* pv);
inline void VariantInit(VARIANT* pv) { PropVariantInit(pv); }

// ---- audio formats (the packed wave-format records of the WAV file and of the audio drivers)

#define SPEAKER_FRONT_LEFT 0x1u
// The speaker values are single bits that combine into a channel mask: left and right give 0x1 |
// 0x2 = 0x3.
#define SPEAKER_FRONT_RIGHT 0x2u
#define SPEAKER_FRONT_CENTER 0x4u

// ---- DirectShow video format blocks
struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // Counted in units of 100 ns, so 25 frames per second is 10000000 / 25 = 400000.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
// Two 16-byte rectangles, two DWORDs and the 8-byte time make 48, and the 40-byte bitmap header
// ends the block at 88. A changed packing or field type stops the build here rather than shifting
// fields for readers of the raw block.
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48 && sizeof(VIDEOINFOHEADER) == 88);
struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  DWORD dwControlFlags;
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};
// Six more DWORDs than the first form move the bitmap header from 48 to 72. Code that reads one
// form as the other therefore picks up the wrong dimensions, so check the format GUID first.
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72 && sizeof(VIDEOINFOHEADER2) == 112);

struct IUnknown;
// formattype says which structure pbFormat points at and cbFormat how many bytes are there. Check
// both before casting: FORMAT_VideoInfo needs at least 88 bytes and FORMAT_VideoInfo2 at least
// 112.
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;  // from CoTaskMemAlloc; FreeRepresentation releases it with the record
};

// ---- transform records and constants
enum MFT_MESSAGE_TYPE : uint32_t {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  MFT_MESSAGE_SET_D3D_MANAGER = 2,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};
// Asks SetInputType or SetOutputType only whether a type would be accepted, leaving the current
// type as it is.
#define MFT_SET_TYPE_TEST_ONLY 0x1u
#define MFT_INPUT_STATUS_ACCEPT_DATA 0x1u
#define MFT_OUTPUT_STATUS_SAMPLE_READY 0x1u
#define MFT_OUTPUT_DATA_BUFFER_INCOMPLETE 0x1000000u
#define MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE 0x100u
#define MFT_OUTPUT_DATA_BUFFER_STREAM_END 0x200u
// Not a bit of its own: 0x300 is FORMAT_CHANGE and STREAM_END together. Mask dwStatus with 0x300
// and compare the result, since a plain test for 0x100 also matches this value.
#define MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE 0x300u
#define MFT_INPUT_STREAM_WHOLE_SAMPLES 0x1u
#define MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER 0x2u
#define MFT_OUTPUT_STREAM_WHOLE_SAMPLES 0x1u
#define MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER 0x2u
#define MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE 0x4u
// Tells who supplies the output sample. With this flag the transform does; without it the caller
// puts a sample with a large enough buffer in pSample before ProcessOutput.
#define MFT_OUTPUT_STREAM_PROVIDES_SAMPLES 0x100u
#define MFVideoInterlace_Progressive 2u
#define MFVideoInterlace_MixedInterlaceOrProgressive 7u

struct MFT_INPUT_STREAM_INFO {
  LONGLONG hnsMaxLatency;
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbMaxLookahead;
  DWORD cbAlignment;
};
struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbAlignment;
};
struct IMFSample;
struct IMFCollection;
// Nothing here is initialised by default, so clear the record before each ProcessOutput. A
// leftover pSample would be taken for a sample supplied by the caller, and a returned pEvents is
// the caller's to release.
struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  IMFSample* pSample;
  DWORD dwStatus;
  IMFCollection* pEvents;
};

// ---- source reader constants
#define MF_SOURCE_READER_INVALID_STREAM_INDEX 0xFFFFFFFFu
#define MF_SOURCE_READER_ALL_STREAMS 0xFFFFFFFEu
#define MF_SOURCE_READER_ANY_STREAM 0xFFFFFFFEu
#define MF_SOURCE_READER_FIRST_AUDIO_STREAM 0xFFFFFFFDu
#define MF_SOURCE_READER_FIRST_VIDEO_STREAM 0xFFFFFFFCu
#define MF_SOURCE_READER_MEDIASOURCE 0xFFFFFFFFu
// These are bits and several can be set in one read. Test them before the sample pointer, because
// a successful read may carry only flags and a null sample.
#define MF_SOURCE_READERF_ERROR 0x1u
#define MF_SOURCE_READERF_ENDOFSTREAM 0x2u
#define MF_SOURCE_READERF_NEWSTREAM 0x4u
#define MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED 0x10u
#define MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED 0x20u
#define MF_SOURCE_READERF_STREAMTICK 0x100u

// ---- start-up and object creation flags
#define MF_VERSION 0x00020070u
#define MFSTARTUP_NOSOCKET 0x1u
#define MFSTARTUP_LITE 0x1u
#define MFSTARTUP_FULL 0x0u
#define CLSCTX_INPROC_SERVER 0x1u
// 0x17 is 0x1 | 0x2 | 0x4 | 0x10, so a bit test for CLSCTX_INPROC_SERVER succeeds for this value
// too.
#define CLSCTX_ALL 0x17u
// Zero cannot be found with a bit test; multithreaded means that the 0x2 bit is absent.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
enum MFWaveFormatExConvertFlags : uint32_t {
  MFWaveFormatExConvertFlag_Normal = 0,
  MFWaveFormatExConvertFlag_ForceExtensible = 1,
};

// ---- interfaces. Objects are reference counted: Release frees the object at zero.
struct IUnknown {
  // On success the returned pointer carries its own reference, which the caller must release
  // separately from the one it called through.
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected, so deleting through an interface pointer does not compile and Release stays the way
  // to let go. Being virtual, it also adds to the vtable after Release, so callers and objects
  // must be built against this same declaration.
  virtual ~IUnknown() = default;
};

struct IMFAttributes : IUnknown {
  // Reads a value of any kind; pValue may be null to test for presence.
  virtual HRESULT GetItem(REFGUID key, PROPVARIANT* pValue) = 0;
  virtual HRESULT GetUINT32(REFGUID key, UINT32* pValue) = 0;
  virtual HRESULT GetUINT64(REFGUID key, UINT64* pValue) = 0;
  virtual HRESULT GetDouble(REFGUID key, double* pValue) = 0;
  virtual HRESULT GetGUID(REFGUID key, GUID* pValue) = 0;
  // Gives the size to allocate before GetBlob, whose bufSize is the capacity of the caller's
  // buffer and not the number of bytes wanted.
  virtual HRESULT GetBlobSize(REFGUID key, UINT32* pSize) = 0;
  virtual HRESULT GetBlob(REFGUID key, UINT8* pBuf, UINT32 bufSize, UINT32* pBlobSize) = 0;
  virtual HRESULT GetUnknown(REFGUID key, REFIID riid, void** ppv) = 0;
  virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT SetDouble(REFGUID key, double value) = 0;
  virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT SetBlob(REFGUID key, const UINT8* pBuf, UINT32 size) = 0;
  virtual HRESULT SetUnknown(REFGUID key, IUnknown* pUnknown) = 0;
  virtual HRESULT DeleteItem(REFGUID key) = 0;
  virtual HRESULT DeleteAllItems() = 0;
  virtual HRESULT GetCount(UINT32* pCount) = 0;
  virtual HRESULT CopyAllItems(IMFAttributes* pDest) = 0;
};

// A media type is itself an attribute store, so the MF_MT keys are read and written with the
// inherited methods.
struct IMFMediaType : IMFAttributes {
  virtual HRESULT GetMajorType(GUID* pMajor) = 0;
  virtual HRESULT IsCompressedFormat(BOOL* pCompressed) = 0;
  // Fills an AM_MEDIA_TYPE for AM_MEDIA_TYPE_REPRESENTATION, FORMAT_VideoInfo, FORMAT_VideoInfo2
  // (video) or FORMAT_WaveFormatEx (audio); FreeRepresentation releases it.
  virtual HRESULT GetRepresentation(GUID guidRepresentation, void** ppvRepresentation) = 0;
  // Pass the GUID that was used to obtain the record. The format block goes with it, so freeing
  // pbFormat separately would release it twice.
  virtual HRESULT FreeRepresentation(GUID guidRepresentation, void* pvRepresentation) = 0;
};

// Pair each successful Lock with an Unlock, and do not use the pointer afterwards. A writer must
// also call SetCurrentLength, because the buffer cannot tell how many bytes were stored through
// the raw pointer.
struct IMFMediaBuffer : IUnknown {
  virtual HRESULT Lock(BYTE** ppbBuffer, DWORD* pcbMaxLength, DWORD* pcbCurrentLength) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* pcbCurrentLength) = 0;
  virtual HRESULT SetCurrentLength(DWORD cbCurrentLength) = 0;
  virtual HRESULT GetMaxLength(DWORD* pcbMaxLength) = 0;
};

// Holds an ordered list of buffers next to its attributes, and the two are cleared separately:
// DeleteAllItems concerns attributes, RemoveAllBuffers the data.
struct IMFSample : IMFAttributes {
  virtual HRESULT GetSampleFlags(DWORD* pdwSampleFlags) = 0;
  virtual HRESULT SetSampleFlags(DWORD dwSampleFlags) = 0;
  // Check the result, not the value: a time of 0 is valid, while a sample without a time is
  // reported by MF_E_NO_SAMPLE_TIMESTAMP. Times and durations are in units of 100 ns.
  virtual HRESULT GetSampleTime(LONGLONG* phnsSampleTime) = 0;
  virtual HRESULT SetSampleTime(LONGLONG hnsSampleTime) = 0;
  virtual HRESULT GetSampleDuration(LONGLONG* phnsSampleDuration) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG hnsSampleDuration) = 0;
  virtual HRESULT GetBufferCount(DWORD* pdwBufferCount) = 0;
  virtual HRESULT GetBufferByIndex(DWORD dwIndex, IMFMediaBuffer** ppBuffer) = 0;
  // Joins the buffers in order, so parts of 100 and 50 bytes come back as one of 150. The caller
  // releases the returned buffer.
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** ppBuffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* pBuffer) = 0;
  virtual HRESULT RemoveBufferByIndex(DWORD dwIndex) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  virtual HRESULT GetTotalLength(DWORD* pcbTotalLength) = 0;
  virtual HRESULT CopyToBuffer(IMFMediaBuffer* pBuffer) = 0;
};

struct IMFCollection : IUnknown {
  virtual HRESULT GetElementCount(DWORD* pcElements) = 0;
  virtual HRESULT GetElement(DWORD dwElementIndex, IUnknown** ppUnkElement) = 0;
};

// Set the types first, then alternate: feed ProcessInput until it answers MF_E_NOTACCEPTING, and
// call ProcessOutput until it answers MF_E_TRANSFORM_NEED_MORE_INPUT. On
// MF_E_TRANSFORM_STREAM_CHANGE choose an output type again before going on.
struct IMFTransform : IUnknown {
  virtual HRESULT GetStreamLimits(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum, DWORD* pdwOutputMinimum,
                                  DWORD* pdwOutputMaximum) = 0;
  virtual HRESULT GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) = 0;
  virtual HRESULT GetInputStreamInfo(DWORD dwInputStreamID, MFT_INPUT_STREAM_INFO* pStreamInfo) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD dwOutputStreamID, MFT_OUTPUT_STREAM_INFO* pStreamInfo) = 0;
  virtual HRESULT GetAttributes(IMFAttributes** pAttributes) = 0;
  virtual HRESULT GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) = 0;
  // Enumerate by raising dwTypeIndex from 0 until MF_E_NO_MORE_TYPES, releasing each returned
  // type.
  virtual HRESULT GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) = 0;
  virtual HRESULT SetInputType(DWORD dwInputStreamID, IMFMediaType* pType, DWORD dwFlags) = 0;
  virtual HRESULT SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType, DWORD dwFlags) = 0;
  virtual HRESULT GetInputCurrentType(DWORD dwInputStreamID, IMFMediaType** ppType) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD dwOutputStreamID, IMFMediaType** ppType) = 0;
  virtual HRESULT GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) = 0;
  virtual HRESULT GetOutputStatus(DWORD* pdwFlags) = 0;
  // A drain makes the transform give out what it holds, collected through ProcessOutput; a flush
  // discards it. Drain at the end of a stream and flush on a seek.
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) = 0;
  virtual HRESULT ProcessInput(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) = 0;
  virtual HRESULT ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                                DWORD* pdwStatus) = 0;
};

struct ICodecAPI : IUnknown {
  virtual HRESULT IsSupported(const GUID* Api) = 0;
  virtual HRESULT GetValue(const GUID* Api, VARIANT* Value) = 0;
  virtual HRESULT SetValue(const GUID* Api, VARIANT* Value) = 0;
};

struct IWMResamplerProps : IUnknown {
  // 1 (fast) .. 60 (best)
  virtual HRESULT SetHalfFilterLength(LONG lhalfFilterLen) = 0;
};

struct IMFSourceReader : IUnknown {
  virtual HRESULT GetStreamSelection(DWORD dwStreamIndex, BOOL* pfSelected) = 0;
  virtual HRESULT SetStreamSelection(DWORD dwStreamIndex, BOOL fSelected) = 0;
  virtual HRESULT GetNativeMediaType(DWORD dwStreamIndex, DWORD dwMediaTypeIndex, IMFMediaType** ppMediaType) = 0;
  virtual HRESULT GetCurrentMediaType(DWORD dwStreamIndex, IMFMediaType** ppMediaType) = 0;
  virtual HRESULT SetCurrentMediaType(DWORD dwStreamIndex, DWORD* pdwReserved, IMFMediaType* pMediaType) = 0;
  // With GUID_NULL as the time format the position is a VT_I8 value in 100 ns units: 2.5 seconds
  // is hVal = 25000000.
  virtual HRESULT SetCurrentPosition(REFGUID guidTimeFormat, const PROPVARIANT& varPosition) = 0;
  virtual HRESULT ReadSample(DWORD dwStreamIndex, DWORD dwControlFlags, DWORD* pdwActualStreamIndex,
                             DWORD* pdwStreamFlags, LONGLONG* pllTimestamp, IMFSample** ppSample) = 0;
  virtual HRESULT Flush(DWORD dwStreamIndex) = 0;
  virtual HRESULT GetPresentationAttribute(DWORD dwStreamIndex, REFGUID guidAttribute, PROPVARIANT* pvarAttribute) = 0;
};
