// The movie writer: tracks gather samples into chunks, chunks of all tracks go into mdat boxes
// in start-time order, and moov is written at the end.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "export/mux/MP4AtomWriter.h"
#include "export/mux/MP4MediaType.h"
#include "export/mux/MP4SampleTables.h"
#include "export/mux/MP4TypeHandler.h"

class TMP4MediaSamplePool;
class TMP4MuxMovie;
class TMP4MuxTrack;

// One encoded sample, shared by the pool and a chunk.
class TMP4MediaSample {
 public:
  explicit TMP4MediaSample(TMP4MediaSamplePool* pool) : pPool(pool) {}
  virtual ~TMP4MediaSample() = default;
  virtual int32_t AddRef();
  virtual int32_t Release();
  int32_t RefCount() const { return i32RefCount.load(std::memory_order_acquire); }

  // Grows the buffer to at least size bytes (buffers only grow).
  void Reserve(uint32_t size);
  uint8_t* Data() { return pBuffer.get(); }
  const uint8_t* Data() const { return pBuffer.get(); }
  uint32_t Capacity() const { return ui32Capacity; }

  int64_t i64Start = 0;
  int64_t i64Stop = 0;
  uint32_t ui32Length = 0;
  bool bSync = false;

 private:
  std::atomic<int32_t> i32RefCount{0};
  std::unique_ptr<uint8_t[]> pBuffer;
  uint32_t ui32Capacity = 0;
  TMP4MediaSamplePool* pPool;
};

class TMP4MediaSamplePool {
 public:
  TMP4MediaSamplePool() = default;
  ~TMP4MediaSamplePool();
  TMP4MediaSamplePool(const TMP4MediaSamplePool&) = delete;
  TMP4MediaSamplePool& operator=(const TMP4MediaSamplePool&) = delete;
  // A sample held by the pool alone, with room for size bytes.
  TMP4MediaSample* Get(uint32_t size);
  size_t Size() const { return samples.size(); }

 private:
  std::vector<TMP4MediaSample*> samples;  // one reference each
};

// A run of samples of one track written together.
class TMP4MuxChunk {
 public:
  explicit TMP4MuxChunk(TMP4MuxTrack* track) : pTrack(track) {}
  ~TMP4MuxChunk();
  TMP4MuxChunk(const TMP4MuxChunk&) = delete;
  TMP4MuxChunk& operator=(const TMP4MuxChunk&) = delete;

  void Add(TMP4MediaSample* sample);
  bool IsFull(int64_t interleave) const;
  int64_t Duration() const;
  HRESULT Write(AtomWriter& mdat);

  int64_t Start() const { return i64Start; }
  int64_t Stop() const { return i64Stop; }
  uint64_t Bytes() const { return ui64Bytes; }
  uint32_t SampleCount() const { return ui32Count; }

 private:
  TMP4MuxTrack* pTrack;
  int64_t i64Start = 0;
  int64_t i64Stop = 0;
  uint64_t ui64Bytes = 0;
  std::vector<TMP4MediaSample*> samples;
  uint32_t ui32Count = 0;
};

class TMP4MuxTrack {
 public:
  TMP4MuxTrack(TMP4MuxMovie* movie, uint32_t index, std::unique_ptr<TypeHandler> handler);
  TMP4MuxTrack(const TMP4MuxTrack&) = delete;
  TMP4MuxTrack& operator=(const TMP4MuxTrack&) = delete;

  // Adds a sample (the track takes its own reference); may write chunks of any track.
  HRESULT WriteSample(TMP4MediaSample* sample);
  HRESULT WriteQueuedChunk(AtomWriter& mdat);
  void IndexSample(bool bSync, int64_t start, int64_t stop, uint32_t size);
  void AddChunk(uint64_t offset, uint32_t samples);
  HRESULT WriteTrak(AtomWriter& moov);
  // Marks the track closed and queues its open chunk.
  void Close();

  uint32_t Index() const { return ui32Index; }
  TypeHandler& Handler() { return *pHandler; }
  int64_t LastSampleEnd() const;
  int64_t DurationIn(uint32_t scale) const;
  uint32_t TimeScale() const;
  // Samples given to the track so far (written or still held).
  uint64_t SamplesReceived() const;
  // The encoder's leading samples (in track units) that players skip: an edit list starts the track
  // after them.
  void SetPrimingSamples(uint32_t ui32Samples);

 private:
  friend class TMP4MuxMovie;
  friend class TMP4MuxChunk;

  TMP4MuxMovie* pMovie;
  uint32_t ui32Index;
  std::unique_ptr<TypeHandler> pHandler;
  mutable std::recursive_mutex lock;
  bool bClosed = false;
  std::unique_ptr<TMP4MuxChunk> pOpenChunk;
  std::deque<std::unique_ptr<TMP4MuxChunk>> queue;
  uint64_t ui64SamplesReceived = 0;
  uint32_t ui32PrimingSamples = 0;
  bool bAnySample = false;
  int64_t i64LastReceivedStart = 0;
  TMP4SampleSizeTable sizeTable;
  TMP4SampleTimeTable timeTable;
  TMP4SampleToChunkTable chunkTable;
  TMP4ChunkOffsetTable offsetTable;
  SyncIndex syncIndex;
};

class TMP4MuxMovie {
 public:
  static constexpr uint64_t kMdatLimit = 0x40000000ull;  // a new mdat from 1 GiB
  // A track that holds this many full chunks while another track has none ready gets them
  // written anyway, so a track that stops producing does not keep the others in memory.
  static constexpr size_t kMaxQueuedChunks = 3;

  explicit TMP4MuxMovie(AtomWriter* output);
  ~TMP4MuxMovie();
  TMP4MuxMovie(const TMP4MuxMovie&) = delete;
  TMP4MuxMovie& operator=(const TMP4MuxMovie&) = delete;

  TMP4MuxTrack* MakeTrack(const TMP4MediaType& type);
  HRESULT WriteQueuedChunks();
  HRESULT WriteChunk(uint32_t trackIndex);
  void UpdateBitrate(uint32_t trackIndex, int32_t bitsPerSecond);
  HRESULT FlushChunks();
  HRESULT Close();
  // The whole ending: closing flag, tracks closed, remaining chunks, moov.
  HRESULT Finish();

  int64_t Interleave() const;
  // First failure of any write so far (0 when none).
  HRESULT Status() const;
  size_t TrackCount() const { return tracks.size(); }
  TMP4MuxTrack* Track(uint32_t index) { return index < tracks.size() ? tracks[index].get() : nullptr; }
  uint32_t MdatCount() const { return ui32MdatCount; }

 private:
  friend class TMP4MuxTrack;
  HRESULT WriteFtyp();
  HRESULT WriteIods(AtomWriter& moov);
  void Note(HRESULT hr);

  AtomWriter* pOutput;
  mutable std::recursive_mutex movieLock;
  bool bClosing = false;
  bool bFtypWritten = false;
  std::unique_ptr<Atom> pMdat;
  uint32_t ui32MdatCount = 0;
  std::vector<std::unique_ptr<TMP4MuxTrack>> tracks;
  mutable std::recursive_mutex bitrateLock;
  std::vector<int32_t> bitrates;
  int64_t interleave = 10000000;
  std::atomic<HRESULT> hrStatus{S_OK};
};
