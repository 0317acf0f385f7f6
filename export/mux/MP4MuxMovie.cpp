/*
 * Gathers encoded samples into chunks for each track, interleaves the chunks by start time into
 * mdat boxes and finally writes moov from the tables built on the way. WriteSample fills the
 * track's open chunk, queues it when full and then lets the movie write whichever queued chunks
 * are due. Samples enter the tables only when their chunk is written, so moov must come after the
 * last chunk. Locks are taken in the order movieLock, then a track's lock; bitrateLock comes last
 * and nothing else is locked under it.
 */
#include "export/mux/MP4MuxMovie.h"

#include <algorithm>
#include <climits>

#include "foundation/log/LogClient.h"

namespace {
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr uint64_t kChunkBytesLimit = 409600;
constexpr int64_t kInterleaveBytesTime = 32768000000000;  // 409,600 bytes x 8 bits x 10,000,000
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

using Lock = std::lock_guard<std::recursive_mutex>;

HRESULT FirstFailure(HRESULT a, HRESULT b) { return FAILED(a) ? a : b; }
}  // namespace

// ---- samples and pool

int32_t TMP4MediaSample::AddRef() { return i32RefCount.fetch_add(1, std::memory_order_acq_rel) + 1; }

int32_t TMP4MediaSample::Release() {
  int32_t n = i32RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // A new sample starts with a count of 0, so somebody must call AddRef before the first Release.
  if (n == 0) delete this;
  return n;
}

void TMP4MediaSample::Reserve(uint32_t size) {
  if (size <= ui32Capacity) return;
  // The old contents are dropped, not copied, so reserve before filling the buffer.
  pBuffer.reset(new uint8_t[size]);
  ui32Capacity = size;
}

TMP4MediaSamplePool::~TMP4MediaSamplePool() {
  // Chunks still holding a sample keep it alive until they release it.
  for (TMP4MediaSample* s : samples) s->Release();
}

TMP4MediaSample* TMP4MediaSamplePool::Get(uint32_t size) {
  for (TMP4MediaSample* s : samples) {
    // A count of 1 means that the pool's own reference is the last one left and no chunk needs the
    // data. The count does not change here, so a second Get may return the same sample until
    // someone else adds a reference. Times, length and sync flag keep their old values for the
    // caller to overwrite.
    if (s->RefCount() == 1) {
      s->Reserve(size);
      return s;
    }
  }
  std::unique_ptr<TMP4MediaSample> s(new TMP4MediaSample(this));
  if (size > 0) s->Reserve(size);
  // With room reserved first, push_back cannot throw, so the list holds the sample before the
  // unique_ptr gives it up.
  samples.reserve(samples.size() + 1);
  s->AddRef();
  samples.push_back(s.get());
  return s.release();
}

// ---- chunks

TMP4MuxChunk::~TMP4MuxChunk() {
  // Dropping these references is what lets the pool hand the samples out again.
  for (TMP4MediaSample* s : samples) s->Release();
}

void TMP4MuxChunk::Add(TMP4MediaSample* sample) {
  // The first sample sets both bounds; taking the minimum with the initial 0 would make a chunk
  // that begins at 5 s appear to start at 0.
  if (ui32Count == 0) {
    i64Start = sample->i64Start;
    i64Stop = sample->i64Stop;
  } else {
    i64Start = std::min(i64Start, sample->i64Start);
    i64Stop = std::max(i64Stop, sample->i64Stop);
  }
  ui64Bytes += sample->ui32Length;
  sample->AddRef();
  samples.push_back(sample);
  ++ui32Count;
}

int64_t TMP4MuxChunk::Duration() const {
  TypeHandler& h = pTrack->Handler();
  if (h.IsAudio()) return i64Stop - i64Start;
  // Video chunks count nominal frames, whatever the real rate.
  return int64_t(ui32Count) * (kUnitsPerSecond / h.SampleRate());
}

// Both limits must be exceeded, not just reached: with a one-second interleave at 25 frames per
// second, the 26th frame fills the chunk.
bool TMP4MuxChunk::IsFull(int64_t interleave) const { return ui64Bytes > kChunkBytesLimit || Duration() > interleave; }

HRESULT TMP4MuxChunk::Write(AtomWriter& mdat) {
  // The absolute file offset has to be taken before the first sample is written, since Length
  // moves on with the data.
  uint64_t offset = mdat.Position() + mdat.Length();
  HRESULT first = S_OK;
  for (TMP4MediaSample* s : samples) {
    uint32_t written = 0;
    HRESULT hr = pTrack->Handler().WriteData(mdat, s->Data(), s->ui32Length, written);
    first = FirstFailure(first, hr);
    // The size indexed is the one the handler reports, which need not be the sample's own length.
    // A sample is indexed even after a failed write, so the tables agree with the count passed to
    // AddChunk.
    pTrack->IndexSample(s->bSync, s->i64Start, s->i64Stop, written);
  }
  pTrack->AddChunk(offset, ui32Count);
  return first;
}

// ---- tracks

TMP4MuxTrack::TMP4MuxTrack(TMP4MuxMovie* movie, uint32_t index, std::unique_ptr<TypeHandler> handler)
    : pMovie(movie), ui32Index(index), pHandler(std::move(handler)), timeTable(pHandler.get()) {
  timeTable.SetScale(pHandler->Scale());
}

HRESULT TMP4MuxTrack::WriteSample(TMP4MediaSample* sample) {
  {
    // This lock ends with the block, before WriteQueuedChunks takes movieLock. Holding it longer
    // would reverse the lock order and could deadlock with another track's writer.
    Lock l(lock);
    if (bClosed) return E_FAIL;
    if (!pOpenChunk) pOpenChunk = std::make_unique<TMP4MuxChunk>(this);
    pOpenChunk->Add(sample);
    ++ui64SamplesReceived;
    bAnySample = true;
    i64LastReceivedStart = sample->i64Start;
    if (pOpenChunk->IsFull(pMovie->Interleave())) {
      int64_t d = pOpenChunk->Duration();
      if (d > 0) {
        // Bytes per second, capped so that the multiplication by 8 still fits 32 bits: 500,000
        // bytes over one second give 4,000,000 bits per second. A chunk without duration is
        // skipped, as it has no rate.
        int64_t perSecond = MP4MulDiv(int64_t(pOpenChunk->Bytes()), kUnitsPerSecond, d);
        int64_t bits = std::min<int64_t>(perSecond, INT32_MAX / 8) * 8;
        pMovie->UpdateBitrate(ui32Index, int32_t(bits));
      }
      queue.push_back(std::move(pOpenChunk));
    }
  }
  return pMovie->WriteQueuedChunks();
}

void TMP4MuxTrack::Close() {
  Lock l(lock);
  bClosed = true;
  if (pOpenChunk && pOpenChunk->SampleCount() > 0) queue.push_back(std::move(pOpenChunk));
  pOpenChunk.reset();
}

HRESULT TMP4MuxTrack::WriteQueuedChunk(AtomWriter& mdat) {
  // Declared before the lock, so the chunk is destroyed, and its samples released, after the lock
  // is dropped.
  std::unique_ptr<TMP4MuxChunk> chunk;
  Lock l(lock);
  if (queue.empty()) return E_FAIL;
  chunk = std::move(queue.front());
  queue.pop_front();
  // Write calls back into IndexSample and AddChunk, which lock again; this works because the mutex
  // is recursive. The chunk has already left the queue, so a failed write is not repeated.
  return chunk->Write(mdat);
}

void TMP4MuxTrack::IndexSample(bool bSync, int64_t start, int64_t stop, uint32_t size) {
  Lock l(lock);
  sizeTable.Add(size);
  timeTable.Add(start, stop);
  syncIndex.Add(bSync);
}

void TMP4MuxTrack::AddChunk(uint64_t offset, uint32_t samples) {
  Lock l(lock);
  chunkTable.AddChunk(samples);
  offsetTable.Add(offset);
}

int64_t TMP4MuxTrack::LastSampleEnd() const {
  Lock l(lock);
  return timeTable.LastSampleEnd();
}

int64_t TMP4MuxTrack::DurationIn(uint32_t scale) const {
  Lock l(lock);
  return timeTable.DurationIn(scale);
}

uint32_t TMP4MuxTrack::TimeScale() const { return timeTable.Scale(); }

uint64_t TMP4MuxTrack::SamplesReceived() const {
  Lock l(lock);
  return ui64SamplesReceived;
}

void TMP4MuxTrack::SetPrimingSamples(uint32_t samples) {
  Lock l(lock);
  // Read only by WriteTrak, so it can be set at any time before the movie is closed.
  ui32PrimingSamples = samples;
}

HRESULT TMP4MuxTrack::WriteTrak(AtomWriter& moov) {
  Lock l(lock);
  const uint32_t trackId = ui32Index + 1;
  const uint32_t scale = timeTable.Scale();
  // What plays: the whole track, or what follows the priming.
  const int64_t mediaDuration = timeTable.DurationIn(scale);
  // The edit is written only when something remains after the priming; otherwise the whole track
  // is shown.
  const bool bEdit = ui32PrimingSamples != 0 && scale != 0 && mediaDuration > int64_t(ui32PrimingSamples);
  // Converts track units to the movie's 90000 scale: at 48000 units per second, a duration of
  // 97,024 with 1,024 priming samples leaves 96,000, which gives 180,000, or two seconds.
  const int64_t shown = bEdit ? (mediaDuration - ui32PrimingSamples) * 90000 / scale : timeTable.DurationIn(90000);
  Atom trak(&moov, moov.Length(), MP4BoxType("trak"));
  {
    Atom tkhd(&trak, trak.Length(), MP4BoxType("tkhd"));
    tkhd.AppendU32(0x000007);
    tkhd.AppendU32(0);
    tkhd.AppendU32(0);
    tkhd.AppendU32(trackId);
    tkhd.AppendU32(0);
    tkhd.AppendU32(uint32_t(shown));
    tkhd.AppendZeros(8);
    tkhd.AppendU16(0);
    tkhd.AppendU16(0);
    tkhd.AppendU16(pHandler->IsAudio() ? 0x0100 : 0);
    tkhd.AppendU16(0);
    for (uint32_t m : kMatrix) tkhd.AppendU32(m);
    // Sizes are 16.16 fixed point, so a width of 1920 becomes 0x07800000.
    tkhd.AppendU32(pHandler->Width() << 16);
    tkhd.AppendU32(pHandler->Height() << 16);
  }
  if (bEdit) {
    Atom edts(&trak, trak.Length(), MP4BoxType("edts"));
    Atom elst(&edts, edts.Length(), MP4BoxType("elst"));
    elst.AppendU32(0);
    elst.AppendU32(1);
    // The two fields use different units: the duration is in the movie's scale, the start that
    // follows in the track's own.
    elst.AppendU32(uint32_t(shown));
    elst.AppendU32(ui32PrimingSamples);
    elst.AppendU16(1);
    elst.AppendU16(0);
  }
  pHandler->WriteTrackExtras(trak);
  HRESULT hrTables = S_OK;
  {
    Atom mdia(&trak, trak.Length(), MP4BoxType("mdia"));
    {
      Atom mdhd(&mdia, mdia.Length(), MP4BoxType("mdhd"));
      int64_t duration = timeTable.DurationIn(scale);
      // A long duration switches to version 1, whose times and duration take 64 bits. The version
      // word and the field sizes below must change together.
      bool v1 = duration > 0x7FFFFFFF;
      mdhd.AppendU32(v1 ? 0x01000000 : 0);
      if (v1) {
        mdhd.AppendU64(0);
        mdhd.AppendU64(0);
        mdhd.AppendU32(scale);
        mdhd.AppendU64(uint64_t(duration));
      } else {
        mdhd.AppendU32(0);
        mdhd.AppendU32(0);
        mdhd.AppendU32(scale);
        mdhd.AppendU32(uint32_t(duration));
      }
      mdhd.AppendU16(0x15C7);
      mdhd.AppendU16(0);
    }
    {
      Atom hdlr(&mdia, mdia.Length(), MP4BoxType("hdlr"));
      hdlr.AppendU32(0);
      hdlr.AppendU32(pHandler->ComponentType());
      hdlr.AppendU32(pHandler->HandlerType());
      hdlr.AppendZeros(12);
      hdlr.AppendU8(0);
    }
    Atom minf(&mdia, mdia.Length(), MP4BoxType("minf"));
    if (pHandler->IsVideo()) {
      Atom vmhd(&minf, minf.Length(), MP4BoxType("vmhd"));
      vmhd.AppendU32(1);
      vmhd.AppendZeros(8);
    } else if (pHandler->IsAudio()) {
      Atom smhd(&minf, minf.Length(), MP4BoxType("smhd"));
      smhd.AppendU32(0);
      smhd.AppendU32(0);
    }
    {
      Atom dinf(&minf, minf.Length(), MP4BoxType("dinf"));
      Atom dref(&dinf, dinf.Length(), MP4BoxType("dref"));
      dref.AppendU32(0);
      dref.AppendU32(1);
      Atom url(&dref, dref.Length(), MP4BoxType("url "));
      url.AppendU32(1);
    }
    Atom stbl(&minf, minf.Length(), MP4BoxType("stbl"));
    {
      Atom stsd(&stbl, stbl.Length(), MP4BoxType("stsd"));
      stsd.AppendU32(0);
      stsd.AppendU32(1);
      pHandler->WriteSampleDescription(stsd, trackId, 1, scale);
    }
    hrTables = timeTable.Write(stbl);
    // The first table to fail ends the series, but the open boxes are still closed and patched.
    if (SUCCEEDED(hrTables)) hrTables = syncIndex.Write(stbl);
    if (SUCCEEDED(hrTables)) hrTables = chunkTable.Write(stbl);
    if (SUCCEEDED(hrTables)) hrTables = sizeTable.Write(stbl);
    if (SUCCEEDED(hrTables)) hrTables = offsetTable.Write(stbl);
    // Inner boxes close first, through their destructors, before trak is closed.
  }
  // Closed explicitly so that the result reaches the caller; it also covers failures in the inner
  // boxes, whose bytes passed through trak. A table failure takes precedence.
  return FirstFailure(hrTables, trak.Close());
}

// ---- movie

TMP4MuxMovie::TMP4MuxMovie(AtomWriter* output) : pOutput(output) {}

TMP4MuxMovie::~TMP4MuxMovie() = default;

void TMP4MuxMovie::Note(HRESULT hr) {
  HRESULT expected = S_OK;
  // The exchange succeeds only while the status is still S_OK, so later failures never replace the
  // first.
  if (FAILED(hr)) hrStatus.compare_exchange_strong(expected, hr);
}

HRESULT TMP4MuxMovie::Status() const { return hrStatus.load(); }

TMP4MuxTrack* TMP4MuxMovie::MakeTrack(const TMP4MediaType& type) {
  std::unique_ptr<TypeHandler> handler = TypeHandler::CreateForMediaType(type);
  if (!handler) return nullptr;
  Lock l(movieLock);
  // The index is the track's place in the vector, and track ids and bitrate slots derive from it,
  // so tracks must not be reordered. The returned pointer stays valid as the vector grows, because
  // the track itself does not move.
  tracks.push_back(std::make_unique<TMP4MuxTrack>(this, uint32_t(tracks.size()), std::move(handler)));
  return tracks.back().get();
}

int64_t TMP4MuxMovie::Interleave() const {
  Lock l(bitrateLock);
  return interleave;
}

void TMP4MuxMovie::UpdateBitrate(uint32_t trackIndex, int32_t bitsPerSecond) {
  Lock l(bitrateLock);
  if (bitrates.size() < size_t(trackIndex) + 1) bitrates.resize(size_t(trackIndex) + 1, 0);
  // Only a new peak counts. Since slots start at 0, this also turns away rates of zero or less and
  // keeps the sum below positive.
  if (bitsPerSecond <= bitrates[trackIndex]) return;
  LogInfo("Bitrate %d : %d kb/s", int(trackIndex), int(bitsPerSecond / 1024));
  bitrates[trackIndex] = bitsPerSecond;
  int64_t sum = 0;
  for (int32_t b : bitrates) sum += b;
  // The time in which all tracks together produce 409,600 bytes: a sum of 4,000,000 bits per
  // second gives 8,192,000 units, about 819 ms. The interleave only ever shrinks from its initial
  // second.
  int64_t c = kInterleaveBytesTime / sum;
  if (c < interleave) {
    interleave = c;
    LogInfo("Interleave: %d ms", int(c / 10000));
  }
}

HRESULT TMP4MuxMovie::WriteQueuedChunks() {
  Lock l(movieLock);
  // Once closing has begun, the remaining chunks are left to FlushChunks.
  if (bClosing) return Status();
  for (;;) {
    int best = -1;
    int64_t bestStart = 0;
    size_t deepest = 0;
    std::vector<TMP4MuxTrack*> waiting;  // tracks with nothing queued
    for (auto& t : tracks) {
      Lock tl(t->lock);
      if (t->queue.empty()) {
        waiting.push_back(t.get());
        continue;
      }
      int64_t s = t->queue.front()->Start();
      // The strict comparison gives a tie to the track with the lower index.
      if (best < 0 || s < bestStart) {
        best = int(t->ui32Index);
        bestStart = s;
      }
      deepest = std::max(deepest, t->queue.size());
    }
    if (best < 0) break;
    bool inOrder = true;
    for (TMP4MuxTrack* w : waiting) {
      Lock tl(w->lock);
      // The earliest start the waiting track's next chunk can have.
      int64_t bound;
      if (w->pOpenChunk && w->pOpenChunk->SampleCount() > 0)
        bound = w->pOpenChunk->Start();
      else if (w->bAnySample)
        bound = w->i64LastReceivedStart;
      else {
        // A track that has received nothing could still start anywhere, so the others wait for it
        // until the queue limit is reached.
        inOrder = false;
        break;
      }
      // Equal starts follow the same tie rule as above. A chunk at 1.0 s is held back while a
      // waiting track's bound is 0.9 s, since that track may still deliver something earlier.
      if (bestStart > bound || (bestStart == bound && uint32_t(best) > w->ui32Index)) {
        inOrder = false;
        break;
      }
    }
    if (!inOrder) {
      if (deepest < kMaxQueuedChunks) break;
      // Too much is held for a track that is not producing: cut its open chunk so its samples
      // keep their place, then write in start order regardless.
      bool cut = false;
      for (TMP4MuxTrack* w : waiting) {
        Lock tl(w->lock);
        if (w->pOpenChunk && w->pOpenChunk->SampleCount() > 0) {
          w->queue.push_back(std::move(w->pOpenChunk));
          cut = true;
        }
      }
      // The cut chunks are now queued and may start earliest, so the choice is made afresh. When
      // there was nothing to cut, the best chunk is written out of order.
      if (cut) continue;
    }
    // The result can be ignored here: WriteChunk records a failure in the status, and the chunk is
    // gone from the queue either way, so the loop moves on.
    WriteChunk(uint32_t(best));
  }
  return Status();
}

HRESULT TMP4MuxMovie::WriteFtyp() {
  Atom ftyp(pOutput, pOutput->Length(), MP4BoxType("ftyp"));
  ftyp.AppendU32(MP4BoxType("mp42"));
  ftyp.AppendU32(0);
  ftyp.AppendU32(MP4BoxType("mp42"));
  ftyp.AppendU32(MP4BoxType("isom"));
  bFtypWritten = true;
  return ftyp.Close();
}

HRESULT TMP4MuxMovie::WriteChunk(uint32_t trackIndex) {
  Lock l(movieLock);
  // Checked between chunks, so a chunk is never split and a box can pass the limit by the last
  // chunk it took. The limit leaves room below the 4 GiB at which Atom::Close refuses.
  if (pMdat && pMdat->Length() >= kMdatLimit) {
    Note(pMdat->Close());
    pMdat.reset();
  }
  if (!pMdat) {
    // The file type box has to come before the first mdat, so it is written when the first chunk
    // arrives.
    if (!bFtypWritten) Note(WriteFtyp());
    pMdat = std::make_unique<Atom>(pOutput, pOutput->Length(), MP4BoxType("mdat"));
    ++ui32MdatCount;
    // The constructor cannot return a result, so a failed header write is picked up here.
    Note(pMdat->Status());
  }
  if (trackIndex >= tracks.size()) return E_INVALIDARG;
  HRESULT hr = tracks[trackIndex]->WriteQueuedChunk(*pMdat);
  Note(hr);
  return hr;
}

HRESULT TMP4MuxMovie::FlushChunks() {
  // Chooses like WriteQueuedChunks but waits for no track, so it belongs after all tracks are
  // closed and can queue nothing more.
  Lock l(movieLock);
  for (;;) {
    int best = -1;
    int64_t bestStart = 0;
    for (auto& t : tracks) {
      Lock tl(t->lock);
      if (t->queue.empty()) continue;
      int64_t s = t->queue.front()->Start();
      if (best < 0 || s < bestStart) {
        best = int(t->ui32Index);
        bestStart = s;
      }
    }
    if (best < 0) break;
    WriteChunk(uint32_t(best));
  }
  return Status();
}

HRESULT TMP4MuxMovie::WriteIods(AtomWriter& moov) {
  EsdsDescriptorWriter d;
  d.Open(0x10);
  const uint8_t fields[7] = {0x00, 0x4F, 0xFF, 0xFF, 0x0F, 0x03, 0xFF};
  d.Bytes(fields, sizeof(fields));
  for (auto& t : tracks) {
    if (!t->Handler().IsVideo() && !t->Handler().IsAudio()) continue;
    // One entry for each audio or video track, nested in the outer descriptor, which therefore
    // stays open until after the loop. The id must match the one in that track's tkhd.
    d.Open(0x0E);
    d.U32(t->Index() + 1);
    d.Close();
  }
  d.Close();
  Atom iods(&moov, moov.Length(), MP4BoxType("iods"));
  iods.AppendU32(0);
  iods.Append(d.Data().data(), uint32_t(d.Data().size()));
  return iods.Close();
}

HRESULT TMP4MuxMovie::Close() {
  Lock l(movieLock);
  int64_t duration = 0;
  // The movie lasts as long as its longest track. The tables know only written chunks, so the
  // queues must be empty by now.
  for (auto& t : tracks) duration = std::max(duration, t->DurationIn(90000));
  if (pMdat) {
    // Must come before moov is opened, so that no more media lands in mdat once moov starts at the
    // end of the file.
    Note(pMdat->Close());
    pMdat.reset();
  }
  Atom moov(pOutput, pOutput->Length(), MP4BoxType("moov"));
  {
    Atom mvhd(&moov, moov.Length(), MP4BoxType("mvhd"));
    // At 90,000 units per second the limit is passed after about 6.6 hours.
    bool v1 = duration > 0x7FFFFFFF;
    mvhd.AppendU32(v1 ? 0x01000000 : 0);
    if (v1) {
      mvhd.AppendU64(0);
      mvhd.AppendU64(0);
      mvhd.AppendU32(90000);
      mvhd.AppendU64(uint64_t(duration));
    } else {
      mvhd.AppendU32(0);
      mvhd.AppendU32(0);
      mvhd.AppendU32(90000);
      mvhd.AppendU32(uint32_t(duration));
    }
    mvhd.AppendU32(0x00010000);
    mvhd.AppendU16(0x0100);
    mvhd.AppendZeros(10);
    for (uint32_t m : kMatrix) mvhd.AppendU32(m);
    mvhd.AppendZeros(24);
    // The next free track id: two tracks use 1 and 2, so this says 3.
    mvhd.AppendU32(uint32_t(tracks.size() + 1));
  }
  // A failed write in there is not lost, since its bytes pass through moov and moov.Close reports
  // it.
  WriteIods(moov);
  for (auto& t : tracks) {
    HRESULT hr = t->WriteTrak(moov);
    Note(hr);
    if (FAILED(hr)) break;
  }
  Note(moov.Close());
  return Status();
}

HRESULT TMP4MuxMovie::Finish() {
  {
    Lock l(movieLock);
    // Set first, so a WriteSample still running on another thread can queue its chunk but no
    // longer writes it.
    bClosing = true;
  }
  // From here on WriteSample is refused, so the queues cannot grow while FlushChunks empties them.
  for (auto& t : tracks) t->Close();
  FlushChunks();
  return Close();
}
