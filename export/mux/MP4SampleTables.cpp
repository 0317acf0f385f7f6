/*
 * Collects a track's timing, size, chunk and sync data as samples and chunks arrive, and writes
 * each set as one box under stbl. The tables share TMP4IndexBlockList, which stores numbers
 * big-endian at once, so writing a table is a plain copy of its blocks. The time and size tables
 * hold back a current run and store it only when a different value ends it. Calls to Add must
 * follow sample or chunk order, since positions are counted and not passed in. The box writers
 * return a table append failure ahead of a close failure.
 */
#include "export/mux/MP4SampleTables.h"

#include <cstring>
#include <limits>

#include "export/mux/MP4TypeHandler.h"
#include "foundation/log/LogClient.h"

namespace {
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr uint32_t kAACFrameSamples = 1024;
}  // namespace

int64_t MP4MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  // The quotient is truncated: 333333 units at scale 90000 give 29999970000 / 10000000 = 2999
  // ticks.
  __int128 r = __int128(a) * b / c;
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(r);
}

TMP4IndexBlockList::TMP4IndexBlockList(uint32_t entryBytes)
    : ui32EntryBytes(entryBytes), ui32PerBlock(kBlockBytes / entryBytes) {
  // One block exists from the start, so blocks.back() is valid and Count can subtract one from the
  // block count.
  blocks.emplace_back(new uint8_t[kBlockBytes]);
}

void TMP4IndexBlockList::Add(uint64_t value) {
  // A full block is followed by a new one only when another value arrives, so every block but the
  // last is full.
  if (ui32InLast == ui32PerBlock) {
    blocks.emplace_back(new uint8_t[kBlockBytes]);
    ui32InLast = 0;
  }
  uint8_t* p = blocks.back().get() + size_t(ui32InLast) * ui32EntryBytes;
  // Most significant byte first: 1024 in four bytes is 00 00 04 00. A 4-byte entry keeps only the
  // low 32 bits of the value.
  for (uint32_t i = 0; i < ui32EntryBytes; ++i) p[i] = uint8_t(value >> (8 * (ui32EntryBytes - 1 - i)));
  ++ui32InLast;
}

// With 4-byte entries a block holds 1024, so two blocks with 5 entries in the last give 1029.
uint64_t TMP4IndexBlockList::Count() const { return uint64_t(blocks.size() - 1) * ui32PerBlock + ui32InLast; }

uint64_t TMP4IndexBlockList::At(uint64_t index) const {
  // The index is not checked; it must be below Count().
  const uint8_t* p = blocks[size_t(index / ui32PerBlock)].get() + size_t(index % ui32PerBlock) * ui32EntryBytes;
  uint64_t v = 0;
  for (uint32_t i = 0; i < ui32EntryBytes; ++i) v = (v << 8) | p[i];
  return v;
}

HRESULT TMP4IndexBlockList::Write(AtomWriter& box) const {
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    HRESULT hr = box.Append(blocks[i].get(), kBlockBytes);
    if (FAILED(hr)) return hr;
  }
  if (ui32InLast > 0) return box.Append(blocks.back().get(), ui32InLast * ui32EntryBytes);
  return S_OK;
}

// ---- stts

TMP4SampleTimeTable::TMP4SampleTimeTable(const TypeHandler* handler) : pHandler(handler) {}

void TMP4SampleTimeTable::AppendDelta(uint32_t delta) {
  ++ui32DeltasAdded;
  // Deltas 3000, 3000, 3003 store the pair (2, 3000) and leave (1, 3003) pending. A run length of
  // 0 means nothing is pending.
  if (ui32RunLength == 0) {
    ui32RunDelta = delta;
    ui32RunLength = 1;
  } else if (delta == ui32RunDelta) {
    ++ui32RunLength;
  } else {
    entries.Add(ui32RunLength);
    entries.Add(ui32RunDelta);
    ui32RunDelta = delta;
    ui32RunLength = 1;
  }
}

void TMP4SampleTimeTable::Add(int64_t start, int64_t stop) {
  if (pHandler->IsAudio()) {
    // Every AAC frame lasts 1024 samples; the encoder pads gaps with silent frames.
    AppendDelta(kAACFrameSamples);
    i64DeltaSum += kAACFrameSamples;
  } else if (ui32SampleCount > 0) {
    // A video sample closes the duration of the one before it. The first sample adds nothing
    // whatever its start, so the table always holds one delta per sample once it is finished.
    // In 64 bits, so that a gap of more than 2^31 units keeps its length.
    int64_t d = MP4MulDiv(start, ui32Scale, kUnitsPerSecond) - i64DeltaSum;
    // The delta is measured from the sum of stored deltas, so rounding does not build up: starts
    // of 0, 33 and 67 ms at scale 90000 give 2970 and 3060. A start behind the sum gets one tick,
    // which puts the sum further ahead and shortens later deltas until the starts catch up.
    if (d < 0) d = 1;
    // Only the clamped value enters the sum, so the remainder carries over into the next delta.
    if (d > int64_t(UINT32_MAX)) d = UINT32_MAX;
    AppendDelta(uint32_t(d));
    i64DeltaSum += d;
  }
  ++ui32SampleCount;
  i64LastStart = start;
  i64LastStop = stop;
}

int64_t TMP4SampleTimeTable::LastSampleEnd() const {
  if (pHandler->IsAudio()) return MP4MulDiv(i64DeltaSum, kUnitsPerSecond, ui32Scale);
  return i64LastStop;
}

int64_t TMP4SampleTimeTable::DurationIn(uint32_t scale) const {
  // Audio counts its frames in its own scale, so no rounding through 100-ns units.
  if (pHandler->IsAudio()) return scale == ui32Scale ? i64DeltaSum : MP4MulDiv(i64DeltaSum, scale, ui32Scale);
  return MP4MulDiv(i64LastStop, scale, kUnitsPerSecond);
}

// Adds the last video delta and flushes the pending run into the table, so it is meant to run
// once, after the last Add.
HRESULT TMP4SampleTimeTable::Write(AtomWriter& stbl) {
  if (ui32SampleCount == 0) return S_OK;
  if (!pHandler->IsAudio()) {
    // The last video sample runs to its stop time.
    int64_t end = MP4MulDiv(i64LastStop, ui32Scale, kUnitsPerSecond);
    // If the starts were 0, 33 and 67 ms and the last stop is 100 ms, the end is 9000, the sum
    // 6030 and the last delta 2970.
    int64_t d = end - i64DeltaSum;
    if (d < 0) d = 1;
    if (d > int64_t(UINT32_MAX)) d = UINT32_MAX;
    AppendDelta(uint32_t(d));
    i64DeltaSum += d;
  }
  if (ui32RunLength > 0) {
    entries.Add(ui32RunLength);
    entries.Add(ui32RunDelta);
    ui32RunLength = 0;
  }
  Atom box(&stbl, stbl.Length(), MP4BoxType("stts"));
  box.AppendU32(0);
  // Each entry is two numbers, a count and a delta.
  box.AppendU32(uint32_t(entries.Count() / 2));
  HRESULT hr = entries.Write(box);
  HRESULT hrClose = box.Close();
  return FAILED(hr) ? hr : hrClose;
}

// ---- stsz

void TMP4SampleSizeTable::Add(uint32_t size) {
  if (ui32SampleCount == 0) {
    ui32UniformSize = size;
    ui32UniformRun = 1;
  } else if (ui32UniformRun > 0 && size == ui32UniformSize) {
    ++ui32UniformRun;
  } else {
    if (ui32UniformRun > 0) {
      // The first differing size ends the uniform form for good: 400, 400, 400, 512 writes three
      // stored 400s and then 512. With the run at 0, later sizes go straight to the list.
      for (uint32_t i = 0; i < ui32UniformRun; ++i) sizes.Add(ui32UniformSize);
      ui32UniformRun = 0;
    }
    sizes.Add(size);
  }
  ++ui32SampleCount;
}

HRESULT TMP4SampleSizeTable::Write(AtomWriter& stbl) const {
  Atom box(&stbl, stbl.Length(), MP4BoxType("stsz"));
  box.AppendU32(0);
  // An empty list means that no size has differed so far, so the one size in the header stands for
  // all samples.
  bool uniform = sizes.Count() == 0;
  box.AppendU32(uniform ? ui32UniformSize : 0);
  box.AppendU32(ui32SampleCount);
  HRESULT hr = uniform ? S_OK : sizes.Write(box);
  HRESULT hrClose = box.Close();
  return FAILED(hr) ? hr : hrClose;
}

// ---- stsc

void TMP4SampleToChunkTable::AddChunk(uint32_t samples) {
  // An entry is stored only where the samples per chunk change: chunks of 10, 10 and 8 give (1,
  // 10, 1) and (3, 8, 1). Chunk numbers start at 1.
  if (samples != ui32LastSamplesPerChunk) {
    entries.Add(ui32Chunks + 1);
    entries.Add(samples);
    entries.Add(ui32DescriptionIndex);
    ui32LastSamplesPerChunk = samples;
  }
  ++ui32Chunks;
}

HRESULT TMP4SampleToChunkTable::Write(AtomWriter& stbl) const {
  Atom box(&stbl, stbl.Length(), MP4BoxType("stsc"));
  box.AppendU32(0);
  box.AppendU32(uint32_t(entries.Count() / 3));
  HRESULT hr = entries.Write(box);
  HRESULT hrClose = box.Close();
  return FAILED(hr) ? hr : hrClose;
}

// ---- stco / co64

void TMP4ChunkOffsetTable::Add(uint64_t offset) {
  // After the first offset of 2 GiB or more, every later one goes to the 64-bit list, even a
  // smaller one. This keeps chunk order when the 32-bit list is written first.
  if (offset < 0x80000000ull && offsets64.Count() == 0)
    offsets32.Add(offset);
  else
    offsets64.Add(offset);
}

HRESULT TMP4ChunkOffsetTable::Write(AtomWriter& stbl) const {
  if (offsets64.Count() == 0) {
    if (offsets32.Count() == 0) return S_OK;
    Atom box(&stbl, stbl.Length(), MP4BoxType("stco"));
    box.AppendU32(0);
    box.AppendU32(uint32_t(offsets32.Count()));
    HRESULT hr = offsets32.Write(box);
    HRESULT hrClose = box.Close();
    return FAILED(hr) ? hr : hrClose;
  }
  // The box has a single entry width, so the early 32-bit offsets are copied into 8-byte entries.
  TMP4IndexBlockList widened(8);
  for (uint64_t i = 0; i < offsets32.Count(); ++i) widened.Add(offsets32.At(i));
  Atom box(&stbl, stbl.Length(), MP4BoxType("co64"));
  box.AppendU32(0);
  box.AppendU32(uint32_t(offsets32.Count() + offsets64.Count()));
  HRESULT hr = widened.Count() > 0 ? widened.Write(box) : S_OK;
  if (SUCCEEDED(hr)) hr = offsets64.Write(box);
  HRESULT hrClose = box.Close();
  return FAILED(hr) ? hr : hrClose;
}

// ---- stss

void SyncIndex::Add(bool bSync) {
  if (m_bAllSync) {
    if (!bSync) {
      LogInfo("%s bSync is false -> set m_bAllSync to false", "SyncIndex::Add");
      m_bAllSync = false;
      // Until now nothing was listed, so the earlier sync samples are filled in: sync, sync,
      // non-sync stores 1 and 2, and a sync sample after that adds 4. If the very first sample is
      // not sync, the loop adds nothing.
      for (uint32_t i = 1; i <= ui32Samples; ++i) entries.Add(i);
    }
  } else if (bSync) {
    entries.Add(ui32Samples + 1);
  }
  ++ui32Samples;
}

HRESULT SyncIndex::Write(AtomWriter& stbl) const {
  uint32_t count = uint32_t(entries.Count());
  if (m_bAllSync) {
    LogInfo("%s m_bAllSync is true -> do not create stss box, %d elements", "SyncIndex::Write", int(count));
    return S_OK;
  }
  LogInfo("%s m_bAllSync is false -> create stss box, %d elements", "SyncIndex::Write", int(count));
  Atom box(&stbl, stbl.Length(), MP4BoxType("stss"));
  box.AppendU32(0);
  box.AppendU32(count);
  HRESULT hr = entries.Write(box);
  HRESULT hrClose = box.Close();
  return FAILED(hr) ? hr : hrClose;
}
