// The five sample tables of a track, kept in file form (big-endian) in 4 KB blocks so that a
// table of any length is written with a few large appends.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "export/mux/MP4AtomWriter.h"

class TypeHandler;

// a * b / c in signed 64-bit with truncation toward zero, without intermediate overflow
// (the result saturates at the int64 limits).
int64_t MP4MulDiv(int64_t a, int64_t b, int64_t c);

class TMP4IndexBlockList {
 public:
  static constexpr uint32_t kBlockBytes = 4096;
  // entryBytes: 4 or 8.
  explicit TMP4IndexBlockList(uint32_t entryBytes);
  void Add(uint64_t value);
  uint64_t Count() const;
  uint64_t At(uint64_t index) const;
  // Whole blocks, then the used part of the last one; stops at the first failing append.
  HRESULT Write(AtomWriter& box) const;
  size_t BlockCount() const { return blocks.size(); }

 private:
  uint32_t ui32EntryBytes;
  uint32_t ui32PerBlock;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  uint32_t ui32InLast = 0;
};

// Decoding times as a run-length list of (sample_count, sample_delta).
class TMP4SampleTimeTable {
 public:
  explicit TMP4SampleTimeTable(const TypeHandler* handler);
  void SetScale(uint32_t scale) { ui32Scale = scale; }
  uint32_t Scale() const { return ui32Scale; }
  void Add(int64_t start, int64_t stop);
  // stts; nothing for a track without samples.
  HRESULT Write(AtomWriter& stbl);
  // End of the last sample in 100-ns units. Audio: where the fixed frame durations end.
  int64_t LastSampleEnd() const;
  // The track's duration in the given time scale.
  int64_t DurationIn(uint32_t scale) const;
  uint32_t SampleCount() const { return ui32SampleCount; }
  int64_t DeltaSum() const { return i64DeltaSum; }

 private:
  void AppendDelta(uint32_t delta);

  const TypeHandler* pHandler;
  uint32_t ui32Scale = 90000;
  TMP4IndexBlockList entries{4};
  uint32_t ui32RunDelta = 0;
  uint32_t ui32RunLength = 0;
  uint32_t ui32DeltasAdded = 0;
  int64_t i64DeltaSum = 0;
  int64_t i64LastStart = 0;
  int64_t i64LastStop = 0;
  uint32_t ui32SampleCount = 0;
};

class TMP4SampleSizeTable {
 public:
  void Add(uint32_t size);
  HRESULT Write(AtomWriter& stbl) const;
  uint32_t SampleCount() const { return ui32SampleCount; }

 private:
  TMP4IndexBlockList sizes{4};
  uint32_t ui32UniformSize = 0;
  uint32_t ui32UniformRun = 0;
  uint32_t ui32SampleCount = 0;
};

class TMP4SampleToChunkTable {
 public:
  void AddChunk(uint32_t samples);
  HRESULT Write(AtomWriter& stbl) const;
  uint32_t ChunkCount() const { return ui32Chunks; }

 private:
  uint32_t ui32DescriptionIndex = 1;
  TMP4IndexBlockList entries{4};
  uint32_t ui32Chunks = 0;
  uint32_t ui32LastSamplesPerChunk = 0;
};

class TMP4ChunkOffsetTable {
 public:
  void Add(uint64_t offset);
  // stco while every offset is below 2 GiB, else co64 with all offsets widened.
  HRESULT Write(AtomWriter& stbl) const;
  bool UsesCo64() const { return offsets64.Count() > 0; }

 private:
  TMP4IndexBlockList offsets32{4};
  TMP4IndexBlockList offsets64{8};
};

class SyncIndex {
 public:
  void Add(bool bSync);
  // stss; nothing when every sample is a sync sample.
  HRESULT Write(AtomWriter& stbl) const;
  bool AllSync() const { return m_bAllSync; }

 private:
  uint32_t ui32Samples = 0;
  bool m_bAllSync = true;
  TMP4IndexBlockList entries{4};
};
