/*
 * Wraps one engine editor behind an object owned by shared_ptr. The constructor makes the engine
 * editor and hooks the event callbacks; Close, or the destructor, takes the pointer out atomically
 * and deletes it, after which Engine() throws, while a few methods give a neutral answer instead.
 * Calls go through Engine(), mostly inside Logged, and convert types on the way. Events come back
 * through static callbacks that find this object by its user pointer and run the handler marked in
 * a thread-local, so that closing from inside a handler can be detected. Frame records share one
 * block that also keeps the wrapper alive.
 */
#include "managed/QelEditorCore.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "engine/QelEditorBase.h"
#include "managed/QelCoreText.h"
#include "managed/QelEntryLog.h"
#include "outside/veylog/VeyLog.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

namespace {

// The editor whose handler runs on this thread: its Close there would tear down the thread itself.
thread_local const TQelEditorCore* tHandlerEditor = nullptr;

// Marks an editor as the one whose handler runs on this thread, for as long as the scope lives.
// The pointer is only compared, never followed, so it may outlast an editor that its own handler
// releases.
class THandlerScope {
 public:
  explicit THandlerScope(const TQelEditorCore* p) : pPrevious(tHandlerEditor) { tHandlerEditor = p; }
  ~THandlerScope() { tHandlerEditor = pPrevious; }

 private:
  // Restored rather than cleared, because handlers can nest on one thread: if a handler of A leads
  // to a handler of B, the mark goes null, A, B, A, null. Clearing it after B would let the rest
  // of A's handler close A.
  const TQelEditorCore* pPrevious;
};

// A handler of one of the editor's events, on the thread that reports the event: a throw is logged under
// the thunk's name and answered as false.
template <typename F>
bool RunHandler(const TQelEditorCore* self, const VeyLogLibraryCore::TVeyLogFormat& fault, F&& call) {
  // Stands outside the try so that the mark covers the whole call and is put back on the normal
  // path as well as after a throw.
  THandlerScope scope(self);
  try {
    return call();
  } catch (const std::exception& x) {
    VeyLog::Error(fault, x.what());
  } catch (...) {
    // A thrown object that is not a std::exception carries no text to log, so only the fault
    // itself is written. Without this branch such a throw would pass into the engine's thread.
    VeyLog::Error(fault);
  }
  // Reached only after a throw. The progress callback passes this false on to the engine; the two
  // event callbacks ignore it.
  return false;
}

}  // namespace

// ---- small types

struct TQelVideoFramesBlock {
  // Keeps the wrapper object alive while a record refers to it, not the engine editor: Close still
  // deletes that one, and a later TimeMs then throws from Engine().
  std::shared_ptr<TQelEditorCore> pEditor;
};

namespace {

// Gives allocate_shared room for the records after its control block, so that the editor reference and
// the records take one allocation. allocate_shared asks once, for its control block (the allocator
// rebound to that type); where the records start is handed back through ppRecords.
template <typename T>
class TWithRecordsAllocator {
 public:
  using value_type = T;

  TWithRecordsAllocator(size_t records, TMP4VideoFrameInfo** ppRecords) : nRecords(records), ppFirst(ppRecords) {}
  // allocate_shared rebinds the allocator to its control block type through this constructor, so
  // both fields have to travel along, or the allocation would lack the room for the records.
  template <typename U>
  TWithRecordsAllocator(const TWithRecordsAllocator<U>& other) noexcept
      : nRecords(other.nRecords), ppFirst(other.ppFirst) {}

  // Makes one piece of memory: the n objects at its start, the records from offset Head(n) on. The
  // records are left unwritten.
  T* allocate(size_t n) {
    // Plain operator new promises only the default alignment; a type that needs more would have to
    // use the aligned form here and in deallocate.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    std::byte* p = static_cast<std::byte*>(::operator new(Bytes(n)));
    *ppFirst = reinterpret_cast<TMP4VideoFrameInfo*>(p + Head(n));
    return reinterpret_cast<T*>(p);
  }
  // The size given back must equal the size asked for, which is why the allocator still carries
  // the record count when the control block is freed. Records get no destructor call, so they must
  // stay plain data.
  void deallocate(T* p, size_t n) noexcept { ::operator delete(p, Bytes(n)); }

  // Equal allocators must be able to free each other's memory, and the freed size depends on the
  // record count.
  template <typename U>
  bool operator==(const TWithRecordsAllocator<U>& other) const noexcept {
    return nRecords == other.nRecords && ppFirst == other.ppFirst;
  }

 private:
  // The converting constructor and the comparison read the private fields of another
  // instantiation.
  template <typename U>
  friend class TWithRecordsAllocator;
  // Rounds the space of the n objects up to the records' alignment, so that the first record
  // starts aligned. With 20 bytes and an alignment of 8: (20 + 7) / 8 * 8 = 24.
  static size_t Head(size_t n) {
    constexpr size_t a = alignof(TMP4VideoFrameInfo);
    return (n * sizeof(T) + a - 1) / a * a;
  }
  size_t Bytes(size_t n) const { return Head(n) + nRecords * sizeof(TMP4VideoFrameInfo); }

  size_t nRecords;
  // Points at the variable of whoever called MakeFramesBlock. The copy kept in the control block
  // outlives that variable, so only allocate may write through it.
  TMP4VideoFrameInfo** ppFirst;
};

// A block for count records, not yet written: the engine, or the caller, writes each one it exposes.
std::shared_ptr<const TQelVideoFramesBlock> MakeFramesBlock(std::shared_ptr<TQelEditorCore> editor, size_t count,
                                                           TMP4VideoFrameInfo*& pFirst) {
  // Stays null if the allocation throws; otherwise allocate sets it before allocate_shared
  // returns.
  pFirst = nullptr;
  // The records live exactly as long as the control block, so a pointer to one is valid only while
  // its holder also keeps the returned shared_ptr. With a count of 0 the pointer marks the end of
  // the memory and must not be read.
  return std::allocate_shared<TQelVideoFramesBlock>(TWithRecordsAllocator<TQelVideoFramesBlock>(count, &pFirst),
                                                    TQelVideoFramesBlock{std::move(editor)});
}

// GetEditor returns a reference, so an object without a block needs something lasting to refer to.
const std::shared_ptr<TQelEditorCore> kNoEditor;

}  // namespace

// Checked at compile time only: a change to the iterator that costs it random access stops the
// build here instead of inside a caller's algorithm.
static_assert(std::random_access_iterator<TQelVideoFramesInfo::const_iterator>);

// Passes no source record, which gives a record of zeros that still knows its editor.
TQelVideoFrameInfo::TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor)
    : TQelVideoFrameInfo(std::move(editor), nullptr) {}

// Makes a block of one record and copies the bytes in, so pInfo may point to a local variable, as
// it does in GetVideoFrameInfo.
TQelVideoFrameInfo::TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor, const TMP4VideoFrameInfo* pInfo) {
  TMP4VideoFrameInfo* record = nullptr;
  pBlock = MakeFramesBlock(std::move(editor), 1, record);
  // The new block is uninitialised memory, so both branches have to write the whole record.
  if (pInfo != nullptr)
    std::memcpy(record, pInfo, sizeof(TMP4VideoFrameInfo));
  else
    std::memset(record, 0, sizeof(TMP4VideoFrameInfo));
  pFrameInfo = record;
}

// A copy shares the block and points at the same record; no record is duplicated.
TQelVideoFrameInfo::TQelVideoFrameInfo(const TQelVideoFrameInfo& other) = default;
TQelVideoFrameInfo& TQelVideoFrameInfo::operator=(const TQelVideoFrameInfo& other) = default;

// The raw pointer has to be cleared in the source: a defaulted move would leave it pointing into a
// block the source no longer holds. A moved-from object then reads as zeros and has no editor.
TQelVideoFrameInfo::TQelVideoFrameInfo(TQelVideoFrameInfo&& other) noexcept
    : pBlock(std::move(other.pBlock)), pFrameInfo(std::exchange(other.pFrameInfo, nullptr)) {}

TQelVideoFrameInfo& TQelVideoFrameInfo::operator=(TQelVideoFrameInfo&& other) noexcept {
  if (this != &other) {
    // Lets go of this object's previous block, and with it possibly the last reference to another
    // editor, whose destructor then runs here.
    pBlock = std::move(other.pBlock);
    pFrameInfo = std::exchange(other.pFrameInfo, nullptr);
  }
  return *this;
}

TQelVideoFrameInfo::~TQelVideoFrameInfo() = default;

// The reference is to the block's own field, so it is good only while this object keeps its block;
// copy the shared_ptr to hold the editor longer.
const std::shared_ptr<TQelEditorCore>& TQelVideoFrameInfo::GetEditor() const {
  return pBlock ? pBlock->pEditor : kNoEditor;
}

// The accessors test the pointer because a moved-from object has none; they answer 0, or false for
// the key frame flag.
uint64_t TQelVideoFrameInfo::Time() const { return pFrameInfo ? pFrameInfo->time : 0; }
uint64_t TQelVideoFrameInfo::Duration() const { return pFrameInfo ? pFrameInfo->duration : 0; }
TMP4VideoFrameEffectCore TQelVideoFrameInfo::Effect() const {
  return TMP4VideoFrameEffectCore(pFrameInfo ? pFrameInfo->effect : 0);
}
bool TQelVideoFrameInfo::IsKeyFrame() const { return pFrameInfo && pFrameInfo->keyframe != 0; }

// Gives a view of the shared block, not a copy of the record. Keeping a single frame therefore
// keeps the records of the whole list, and the editor, in memory.
TQelVideoFrameInfo TQelVideoFramesInfo::operator[](size_t index) const {
  // With 3 records, index 2 is the last one accepted and 3 throws; an empty list rejects every
  // index. The test must precede the pointer arithmetic below.
  if (index >= ui32Count)
    throw System::ArgumentOutOfRangeException(u"The frame record " + Decimal(index) + u" is past the last one (" +
                                              Decimal(ui32Count) + u" records).");
  return TQelVideoFrameInfo(pBlock, pRecords + index);
}

const std::shared_ptr<TQelEditorCore>& TQelVideoFramesInfo::GetEditor() const {
  return pBlock ? pBlock->pEditor : kNoEditor;
}

// Gives a millisecond value that, converted back, should not fall before this frame's start. It
// asks the editor for both conversions, so it throws once the editor is closed.
uint64_t TQelVideoFrameInfo::TimeMs() const {
  const std::shared_ptr<TQelEditorCore>& editor = GetEditor();
  if (!editor) throw System::ObjectDisposedException(u"TQelVideoFrameInfo");
  const uint64_t t = Time();
  uint64_t ms = editor->VideoFrameTimeToMs(t);
  // Makes up for a conversion that rounds down. For example, at 30000 units a second with
  // truncation both ways, time 1001 gives 33 ms, which goes back to 990; 990 < 1001, so the answer
  // becomes 34.
  if (editor->VideoFrameTimeFromMs(ms) < t) ms++;
  return ms;
}

std::u16string TOpticalFlowAlgorithmCore::Caption(uint32_t index) {
  // The position in this table is the algorithm's index, so its order must agree with the numbers
  // the factories below pass, and the bound in the next line with its length.
  static const char16_t* const kNames[] = {u"Brox", u"LucasKanade", u"SimplePixelsBlending", u"Farneback"};
  if (index >= 4) throw System::Exception(u"Invalid algorithm index.");
  return kNames[index];
}
// The number is more than a table position: ChangeFramesSpeed casts it to the engine's
// enumeration, so renumbering here would select another algorithm.
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::Brox() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(0);
}
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::LucasKanade() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(1);
}
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::SimplePixelsBlending() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(2);
}
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::Farneback() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(3);
}

TFrameIsOutOfRangeException::TFrameIsOutOfRangeException(uint32_t frame)
    : System::Exception(u"The frame number " + Decimal(frame) + u" is out of range."), ui32FrameNum(frame) {
  // Logged on construction, so the error appears in the log even when a caller catches the
  // exception. The text goes in as an argument, not as the format itself.
  VeyLog::Error(u"{0}", Message());
}
TFrameIsOutOfRangeException::~TFrameIsOutOfRangeException() = default;

// The number may be in either unit: TestVideoTime passes track time, TestVideoTimeMs milliseconds,
// and the exception does not record which.
TTimeIsOutOfRangeException::TTimeIsOutOfRangeException(uint64_t time)
    : System::Exception(u"The time " + Decimal(time) + u" is out of range."), ui64Time(time) {
  VeyLog::Error(u"{0}", Message());
}
TTimeIsOutOfRangeException::~TTimeIsOutOfRangeException() = default;

// ---- lifetime

std::shared_ptr<TQelEditorCore> TQelEditorCore::Create(TVideoRenderersCore ui32Renderer) {
  return std::shared_ptr<TQelEditorCore>(new TQelEditorCore(ui32Renderer));
}

// Leaves the object ready for calls, with its engine editor made and hooked. The callbacks get a
// raw `this`, so the destructor must close or unhook the engine editor before the object's memory
// goes.
TQelEditorCore::TQelEditorCore(TVideoRenderersCore ui32Renderer) {
  Logged<TLogLevel::Info>(
      u"Enter {0}",
      [&] {
        TQelPlayerBase::InitMemoryLeaks();
        auto* p = new TQelEditorBase(static_cast<TVideoRenderers>(ui32Renderer));
        // Registered once; the engine editor calls them until it is deleted.
        p->SetFrameDisplayedCallback(&FrameDisplayedCallbackStatic, this);
        p->SetEndOfPlayCallback(&EndOfPlayCallbackStatic, this);
        // The release pairs with the acquire loads elsewhere: a thread that sees the pointer also
        // sees the editor built and its callbacks set.
        pQelEditorBase.store(p, std::memory_order_release);
      },
      uint32_t(ui32Renderer));
}

// Closes the engine editor if Close has not already done so. Which way depends on the thread:
// inside this editor's own handler, Close would throw, so that case is handled separately.
TQelEditorCore::~TQelEditorCore() {
  Logged<TLogLevel::Info>(u"Enter", [&] {
    if (tHandlerEditor == this) {
      // A handler dropped the last reference. The engine editor cannot be deleted from the thread its own work
      // runs on: unhook it from this object, and let another thread close it once that work lets go of the
      // player.
      VeyLog::Error(
          u"The editor is released by its own event handler; it is "
          u"closed on another thread");
      // Null when the handler's editor was closed before, and then nothing is left to do. Both
      // callbacks are unhooked before the thread starts, since they would be given the address of
      // a destroyed object.
      if (TQelEditorBase* p = pQelEditorBase.exchange(nullptr)) {
        p->SetFrameDisplayedCallback(nullptr, nullptr);
        p->SetEndOfPlayCallback(nullptr, nullptr);
        // Captures only p, never `this`, which is gone when the destructor returns. From here on
        // the detached thread owns the engine editor and deletes it.
        std::thread([p] {
          p->Close();
          delete p;
        }).detach();
      }
    } else {
      // An exception that leaves a destructor ends the process, so a failing Close is logged
      // instead.
      try {
        Close();
      } catch (const std::exception& x) {
        VeyLog::Error(u"Exception occured.", x.what());
      }
    }
    TQelPlayerBase::ReportMemoryLeaks();
  });
}

// The single place that turns a closed editor into an ObjectDisposedException. The reference does
// not extend the engine editor's life: it ends with Close, so don't store it beyond the call.
TQelEditorBase& TQelEditorCore::Engine() const {
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  if (p == nullptr) throw System::ObjectDisposedException(u"TQelEditorCore");
  return *p;
}

bool TQelEditorCore::Open(const std::u16string& mp4filename) {
  VeyLog::Info(u"Enter {0}", mp4filename);
  // Stands before the empty-name test and outside the try: a closed editor throws to the caller
  // even for an empty name, whereas a failure inside the engine's Open is logged and answered with
  // false.
  TQelEditorBase& e = Engine();
  if (mp4filename.empty()) {
    VeyLog::Error(u"Exit, mp4filename is null or empty");
    return false;
  }
  bool result = false;
  try {
    result = e.Open(mp4filename.c_str());
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

// Can be called repeatedly: the first call takes the pointer and later ones find null and do
// nothing.
void TQelEditorCore::Close() {
  Logged<TLogLevel::InfoD>(u"Enter", [&] {
    // Tested before the pointer is taken, so a refused Close leaves the editor fully usable.
    if (tHandlerEditor == this)
      throw System::InvalidOperationException(u"An editor cannot be closed from its own event handler.");
    // The exchange hands the pointer to one caller only, so two simultaneous calls cannot both
    // delete it. From this point Engine() throws, including in a handler that still runs while the
    // engine closes; RunHandler logs that throw.
    TQelEditorBase* p = pQelEditorBase.exchange(nullptr, std::memory_order_acq_rel);
    if (p != nullptr) {
      p->Close();
      delete p;
    }
  });
}

// ---- events

TFrameDisplayedEvent TQelEditorCore::OnFrameDisplayed() const {
  // Returns a copy of the handler, so a swap on another thread does not affect what the caller
  // holds.
  auto p = mOnFrameDisplayed.load();
  return p ? *p : TFrameDisplayedEvent{};
}
void TQelEditorCore::OnFrameDisplayed(TFrameDisplayedEvent handler) {
  // A handler is never changed in place: a new immutable object replaces the old one atomically.
  // An empty handler is stored as null, so the callback needs to test only the pointer.
  mOnFrameDisplayed.store(handler ? std::make_shared<const TFrameDisplayedEvent>(std::move(handler)) : nullptr);
}
TEndOfPlayEvent TQelEditorCore::OnEndOfPlay() const {
  auto p = mOnEndOfPlay.load();
  return p ? *p : TEndOfPlayEvent{};
}
void TQelEditorCore::OnEndOfPlay(TEndOfPlayEvent handler) {
  mOnEndOfPlay.store(handler ? std::make_shared<const TEndOfPlayEvent>(std::move(handler)) : nullptr);
}

// The engine editor lives until Close, which stops the play thread first, so `this` outlives every call. The
// handler is read once: a swap during the call takes effect on the next frame.
void TQelEditorCore::FrameDisplayedCallbackStatic(void* pUser, uint32_t frame, uint64_t time, uint64_t timeMs) {
  auto* self = static_cast<TQelEditorCore*>(pUser);
  // The local shared_ptr keeps the handler's function object alive through the call, even if the
  // handler replaces itself or releases the editor.
  if (const auto handler = self->mOnFrameDisplayed.load()) {
    RunHandler(self, u"Exception occured.", [&] {
      (*handler)(frame, time, timeMs);
      // Only satisfies RunHandler's bool result; the event has no answer to give.
      return true;
    });
  }
}

void TQelEditorCore::EndOfPlayCallbackStatic(void* pUser) {
  auto* self = static_cast<TQelEditorCore*>(pUser);
  if (const auto handler = self->mOnEndOfPlay.load()) {
    RunHandler(self, u"Exception occured.", [&] {
      (*handler)();
      return true;
    });
  }
}

// A failing handler cancels.
bool TQelEditorCore::ProgressCallbackStatic(void* pUser, uint64_t current, uint64_t total) {
  // `this` was passed as the user pointer by WithProgress, which also stored the handler before
  // starting the engine call.
  auto* self = static_cast<TQelEditorCore*>(pUser);
  const auto handler = self->ProgressEvent.load();
  return handler && RunHandler(self, u"Exception occured.", [&] { return (*handler)(current, total); });
}

// Stores the handler where ProgressCallbackStatic finds it, then runs call with the matching
// callback and user pointer. The editor has one slot: each use replaces the previous handler, or
// clears it when none is given.
template <typename F>
bool TQelEditorCore::WithProgress(TProgressEvent progress, F&& call) {
  // Has to be read before the move in the next line, which leaves progress in an unspecified
  // state.
  const bool hasHandler = static_cast<bool>(progress);
  ProgressEvent.store(hasHandler ? std::make_shared<const TProgressEvent>(std::move(progress)) : nullptr);
  // Without a handler the engine gets a null callback. Passing ProgressCallbackStatic regardless
  // would answer false, which means cancel.
  return call(hasHandler ? &ProgressCallbackStatic : TProgressCallback(nullptr), static_cast<void*>(this));
}

// ---- forwarding

uint32_t TQelEditorCore::GetAudioFramesNumber() {
  return Logged<TLogLevel::InfoD>(u"Enter", [&] { return Engine().GetAudioFramesNumber(); });
}
uint32_t TQelEditorCore::GetVideoFramesNumber() { return Engine().GetVideoFramesNumber(); }
bool TQelEditorCore::IsPlaying() { return Engine().IsPlaying(); }

bool TQelEditorCore::Play() {
  return Logged<TLogLevel::Info>(u"Enter", [&] { return Engine().Play(); });
}
bool TQelEditorCore::Stop() {
  return Logged<TLogLevel::Info>(u"Enter", [&] { return Engine().Stop(); });
}
bool TQelEditorCore::SeekFrame(uint32_t ui32Frame) {
  return Logged<TLogLevel::Info>(u"Enter {0}", [&] { return Engine().SeekFrame(ui32Frame); }, ui32Frame);
}
uint32_t TQelEditorCore::GetCurrentFrame() { return Engine().GetCurrentFrame(); }
bool TQelEditorCore::CheckSampleTimes() { return Engine().CheckSampleTimes(); }

void TQelEditorCore::Refresh() {
  Logged<TLogLevel::InfoV>(u"Enter", [&] {
    // A closed editor makes this a no-op, unlike most forwarding methods, which throw through
    // Engine().
    if (TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire)) p->Refresh();
  });
}

void TQelEditorCore::SetOutputWindow(void* hWnd, int32_t left, int32_t top, uint32_t width, uint32_t height) {
  Logged<TLogLevel::Info>(u"Enter", [&] { Engine().SetOutputWindow(hWnd, left, top, width, height); });
}
uint32_t TQelEditorCore::GetWidth() { return Engine().GetDisplayWidth(); }
uint32_t TQelEditorCore::GetHeight() { return Engine().GetDisplayHeight(); }

bool TQelEditorCore::CropFrames(uint32_t ui32Start, uint32_t ui32End) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}", [&] { return Engine().CropFrames(ui32Start, ui32End); }, ui32Start, ui32End);
}
bool TQelEditorCore::DeleteFrames(uint32_t ui32Start, uint32_t ui32End) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}", [&] { return Engine().DeleteFrames(ui32Start, ui32End); }, ui32Start, ui32End);
}
bool TQelEditorCore::RepeatFrames(uint32_t ui32Start, uint32_t ui32End) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}", [&] { return Engine().RepeatFrames(ui32Start, ui32End); }, ui32Start, ui32End);
}
bool TQelEditorCore::FreezeFrame(uint32_t ui32Frame, uint32_t ui32Length) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}", [&] { return Engine().FreezeFrame(ui32Frame, ui32Length); }, ui32Frame, ui32Length);
}
// The second argument's type selects the overload: 2u is a length as a whole number, 2.0 is
// seconds. A plain int 2 converts equally well to both and does not compile.
bool TQelEditorCore::FreezeFrame(uint32_t ui32Frame, double dSeconds) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}", [&] { return Engine().FreezeFrame(ui32Frame, dSeconds); }, ui32Frame, dSeconds);
}
// The value crosses from the wrapper's enumeration to the engine's as a number, so the two must
// keep the same numbering.
bool TQelEditorCore::SetFrameEffect(uint32_t ui32Frame, TMP4VideoFrameEffectCore effect) {
  return Logged<TLogLevel::InfoV>(
      u"Enter {0}, {1}",
      [&] { return Engine().SetFrameEffect(ui32Frame, TMP4VideoFrameEffect(uint32_t(effect))); }, ui32Frame,
      uint32_t(effect));
}

bool TQelEditorCore::ChangeFramesSpeed(uint32_t ui32Start, uint32_t ui32End, double dCoefficient, bool bInterpolate,
                                       double dNewFPSLimit, const TOpticalFlowAlgorithmCore& algorithm,
                                       TProgressEvent progress) {
  return Logged<TLogLevel::Info, kEngineFaultsGiveFalse>(
      u"Enter {0}, {1}, {2}",
      [&] {
        // Fetched before WithProgress, so a closed editor throws without disturbing the stored
        // progress handler.
        TQelEditorBase& e = Engine();
        return WithProgress(std::move(progress), [&](TProgressCallback cb, void* user) {
          return e.ChangeFramesSpeed(ui32Start, ui32End, dCoefficient, bInterpolate, dNewFPSLimit,
                                     TOpticalFlowAlgorithms(algorithm.Algorithm()), cb, user);
        });
      },
      ui32Start, ui32End, dCoefficient);
}

bool TQelEditorCore::SaveAs(const std::u16string& file) {
  return Logged<TLogLevel::Info, kEngineFaultsGiveFalse>(
      u"Enter {0}", [&] { return Engine().SaveAs(file.c_str()); }, file);
}

bool TQelEditorCore::RecodeAndSaveAs(const std::u16string& file, uint32_t width, uint32_t height,
                                     TProgressEvent progress) {
  return Logged<TLogLevel::Info, kEngineFaultsGiveFalse>(
      u"Enter {0}, {1}, {2}",
      [&] {
        TQelEditorBase& e = Engine();
        return WithProgress(std::move(progress), [&](TProgressCallback cb, void* user) {
          return e.RecodeAndSaveAs(file.c_str(), width, height, cb, user);
        });
      },
      file, width, height);
}

bool TQelEditorCore::IsRecodingRequiredForSaveAs() {
  return Logged<TLogLevel::Info, kEngineFaultsGiveFalse>(u"Enter",
                                                          [&] { return Engine().IsRecodingRequiredForSaveAs(); });
}

void TQelEditorCore::SetEncoderOptions(TQelEncoderFormatsCore format, const std::u16string& encoderName, int adapterId,
                                       int fps, int quality, int audioKbps, bool looped) {
  // The placeholders follow the order of the arguments after the lambda. audioKbps goes to the
  // engine but is not among them, so adding it means renumbering the text.
  Logged<TLogLevel::Info>(
      u"Enter encoder {0}, msmf name '{1}', nv adapter {2}, fps {3}, "
      u"quality {4}, looped {5}",
      [&] {
        Engine().SetEncoderOptions(TQelEncoderFormats(uint32_t(format)), encoderName.c_str(), adapterId, fps, quality,
                                   audioKbps, looped);
      },
      uint32_t(format), encoderName, adapterId, fps, quality, looped);
}

// Uses a static engine function and never calls Engine(), so it works on a closed editor too.
bool TQelEditorCore::OptimizeMovie(const std::u16string& source, const std::u16string& destination) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}", [&] { return TQelEditorBase::OptimizeMovie(source.c_str(), destination.c_str()); }, source,
      destination);
}

// The engine function is static, so no open engine editor is needed; the object itself is, because
// its slot holds the progress handler. sizeMs is handed on by reference for the engine to use.
bool TQelEditorCore::ConvertMediaFileToWav(const std::u16string& source, const std::u16string& target,
                                           uint64_t positionMs, uint64_t& sizeMs, uint32_t channels,
                                           uint32_t sampleSize, uint32_t frequency, TProgressEvent progress) {
  return Logged<TLogLevel::Info, kEngineFaultsGiveFalse>(
      u"Enter {0}, {1}, {2}, {3}",
      [&] {
        return WithProgress(std::move(progress), [&](TProgressCallback cb, void* user) {
          return TQelEditorBase::ConvertMediaFileToWav(source.c_str(), target.c_str(), positionMs, sizeMs, channels,
                                                       sampleSize, frequency, cb, user);
        });
      },
      source, target, positionMs, sizeMs);
}

void TQelEditorCore::SetTempFolder(const std::u16string& folder) { Engine().SetTempFolder(folder.c_str()); }

std::u16string TQelEditorCore::GetTempFolder() {
  TQelEditorBase& e = Engine();
  // The lambda adapts the engine's getter to ReadEngineText, which owns the buffer and cuts the
  // result at its terminator.
  return ReadEngineText([&](char16_t* buffer, int count) { e.GetTempFolder(buffer, count); });
}

std::u16string TQelEditorCore::GetFileName() {
  return Logged<TLogLevel::InfoD>(u"Enter", [&] {
    TQelEditorBase& e = Engine();
    return ReadEngineText([&](char16_t* buffer, int count) { e.GetFileName(buffer, uint32_t(count)); });
  });
}

bool TQelEditorCore::SaveStateToFile(const std::u16string& file) {
  return Logged<TLogLevel::Info>(u"Enter {0}", [&] { return Engine().SaveStateToFile(file.c_str()); }, file);
}
bool TQelEditorCore::RestoreStateFromFile(const std::u16string& file, uint32_t ui32Frame) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}", [&] { return Engine().RestoreStateFromFile(file.c_str(), ui32Frame); }, file, ui32Frame);
}

uint64_t TQelEditorCore::VideoFrameTimeToMs(uint64_t time) { return Engine().VideoFrameTimeToMs(time); }
uint64_t TQelEditorCore::VideoFrameTimeFromMs(uint64_t ms) { return Engine().VideoFrameTimeFromMs(ms); }

uint32_t TQelEditorCore::FindVideoFrameIndexByTimeMs(uint64_t ms) {
  // The range check comes first, so a time at or past the end throws TTimeIsOutOfRangeException
  // and the engine is not asked for an index.
  const auto find = [&] { TestVideoTimeMs(ms); return Engine().FindVisibleVideoSampleIndexByTimeMs(ms); };
  return Logged<TLogLevel::InfoV>({u"Enter time {0}", u"Exit index {0}"}, find, ms);
}
uint32_t TQelEditorCore::FindVideoFrameIndexByTime(uint64_t time) {
  const auto find = [&] { TestVideoTime(time); return Engine().FindVisibleVideoSampleIndexByTime(time); };
  return Logged<TLogLevel::InfoV>({u"Enter time {0}", u"Exit index {0}"}, find, time);
}

// Checks the index, lets the engine fill a local record and returns an object with its own
// one-record block, independent of any list from GetVideoFramesInfo.
TQelVideoFrameInfo TQelEditorCore::GetVideoFrameInfo(uint32_t index) {
  TMP4VideoFrameInfo record{};
  Logged<TLogLevel::InfoV>(
      u"Enter {0}",
      [&] {
        TestVideoFrameIndex(index);
        Engine().GetVideoFrameInfo(index, &record);
      },
      index);
  // shared_from_this works only because Create puts the object into a shared_ptr. The result keeps
  // that object alive.
  return TQelVideoFrameInfo(shared_from_this(), &record);
}

// Reads all frame records with one engine call into one shared block, instead of one call and one
// allocation per frame.
TQelVideoFramesInfo TQelEditorCore::GetVideoFramesInfo() {
  TQelVideoFramesInfo result;
  Logged<TLogLevel::InfoV>(u"Enter", [&] {
    TQelEditorBase& e = Engine();
    const uint32_t n = e.GetVideoFramesNumber();
    // The engine fills the block itself: no buffer to copy from, no record of its own per frame.
    TMP4VideoFrameInfo* records = nullptr;
    auto block = MakeFramesBlock(shared_from_this(), n, records);
    // An empty movie skips the call, since records then points at no usable memory.
    const uint32_t filled = n == 0 ? 0 : e.GetVideoFramesInfo(records, n);
    if (filled != n) VeyLog::Warning(u"requested {0} frames but filles only {1}", n, filled);
    // Only records that were both written and allocated become visible. If 100 are asked for and
    // 98 filled, the list has 98 and the two unwritten ones stay out of reach; a count above n is
    // cut to n.
    result = TQelVideoFramesInfo(std::move(block), records, std::min(filled, n));
    // This count is the value handed to Logged; the list itself leaves through result.
    return uint32_t(result.size());
  });
  return result;
}

uint32_t TQelEditorCore::VideoTrackScale() { return Engine().GetVideoTrackScale(); }
double TQelEditorCore::MasterVolume() { return Engine().GetMasterVolume(); }
// The engine takes a float, so the double is narrowed: 0.1 arrives as about 0.10000000149.
void TQelEditorCore::MasterVolume(double value) { Engine().SetMasterVolume(float(value)); }
bool TQelEditorCore::Mute() { return Engine().GetMute(); }
void TQelEditorCore::Mute(bool value) { Engine().SetMute(value); }
double TQelEditorCore::SpeedFactor() { return Engine().SpeedFactor(); }
void TQelEditorCore::SpeedFactor(double value) { Engine().SpeedFactor(value); }
double TQelEditorCore::MinSpeedFactor() { return TQelEditorBase::MinSpeedFactor(); }
double TQelEditorCore::MaxSpeedFactor() { return TQelEditorBase::MaxSpeedFactor(); }

// Can be asked after Close: it loads the pointer itself and answers Unknown instead of throwing,
// as GetPlayFPS answers 0.
TVideoRenderersCore TQelEditorCore::GetRenderer() {
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  return p != nullptr ? TVideoRenderersCore(uint32_t(p->GetRenderer())) : TVideoRenderer_Unknown;
}
double TQelEditorCore::GetPlayFPS() {
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  return p != nullptr ? p->GetPlayFPS() : 0.0;
}
void* TQelEditorCore::GetD3D9SurfacePtr(System::Drawing::Size& size, uint64_t& lastUpdate) {
  // Cleared first, so a closed editor yields a null pointer with a size of 0 x 0. lastUpdate is
  // left as the caller set it in that case.
  size = {};
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  if (p == nullptr) return nullptr;
  SIZE s{};
  void* r = p->GetD3D9SurfacePtr(s, lastUpdate);
  size.Width = s.cx;
  size.Height = s.cy;
  return r;
}

// Null means that there are no audio frames or that the engine could not give the properties; a
// closed editor throws instead.
std::shared_ptr<TQelAudioTrackProperties> TQelEditorCore::GetAudioTrackProperties() {
  TQelEditorBase& e = Engine();
  if (e.GetAudioFramesNumber() == 0) return nullptr;
  auto p = std::make_shared<TQelAudioTrackProperties>();
  if (!e.GetAudioTrackProperties(p->ui32Channels, p->ui32SampleSize, p->ui32Frequency)) return nullptr;
  return p;
}

void TQelEditorCore::GetMinMaxGOPLength(uint32_t& min, uint32_t& max) {
  VeyLog::InfoV(u"Enter");
  // Both outputs are set before Engine() can throw, so the caller never reads stale values from
  // them.
  min = 0;
  max = 0;
  Engine().GetMinMaxGOPLength(min, max);
  VeyLog::InfoV(u"Exit {0}, {1}", min, max);
}

TVideoDecodersCore TQelEditorCore::GetVideoDecoder() {
  return TVideoDecodersCore(uint32_t(Engine().GetVideoDecoder()));
}
void TQelEditorCore::SetVideoDecoder(TVideoDecodersCore d) { Engine().SetVideoDecoder(TQelVideoDecoders(uint32_t(d))); }
void TQelEditorCore::SetAudioMixQuality(bool high) { Engine().SetAudioMixQuality(high); }
void TQelEditorCore::EnableMovieObjectsForPlayback(bool enable) { Engine().EnableMovieObjectsForPlayback(enable); }
void TQelEditorCore::RefreshObjectInCache(uint32_t id) { Engine().RefreshObjectInCache(id); }

// ---- overlays and pictures

int TQelEditorCore::GetMovieOverlaysCount() { return Engine().GetMovieOverlaysCount(); }

namespace {

// The bitmap's pixels as the engine takes them: 32 bits, stride width x 4. None for other formats.
struct TOverlayPixels {
  // Copies the pixels into a buffer of its own, which must live until the engine call that
  // receives its address returns. For 3 x 2 pixels the stride is 12 and the buffer 24 bytes.
  explicit TOverlayPixels(const System::Windows::Media::Imaging::BitmapSource& bitmap)
      : width(bitmap.PixelWidth()), height(bitmap.PixelHeight()), stride(width * 4) {
    using System::Windows::Media::PixelFormats;
    if (bitmap.Format().BitsPerPixel() != 32) {
      VeyLog::Error(u"pBitmap format is invalid");
      return;
    }
    // Widened before multiplying: 30000 x 20000 pixels have a stride of 120000 and need
    // 2,400,000,000 bytes, more than an int32_t holds.
    pixels.assign(size_t(stride) * size_t(height), 0);
    bitmap.CopyPixels(std::span<uint8_t>(pixels), stride, 0);
    // Any other 32-bit format is passed on as not premultiplied.
    premultiplied = bitmap.Format() == PixelFormats::Pbgra32;
    // Set last, so an early return or an unsupported format leaves it false; callers must test it
    // before using pixels, which is then empty.
    valid = true;
  }
  // Members are initialised in the order of declaration, and stride is computed from width, so
  // width must stay ahead of it.
  int32_t width, height, stride;
  std::vector<uint8_t> pixels;
  bool premultiplied = false;
  bool valid = false;
};

}  // namespace

// Gives -1, without calling the engine's AddMovieOverlay, when the bitmap does not have 32 bits
// per pixel; otherwise the engine's result.
int TQelEditorCore::AddMovieOverlay(int32_t left, int32_t top,
                                    const System::Windows::Media::Imaging::BitmapSource& bitmap, uint8_t alpha,
                                    float scale, TQelMovieOverlayTypeCore type) {
  return Logged<TLogLevel::Info>(
      u"Enter {0}, {1}",
      [&] {
        // Fetched first, so a closed editor throws before the pixels are copied.
        TQelEditorBase& e = Engine();
        const TOverlayPixels px(bitmap);
        return !px.valid ? -1
                         : e.AddMovieOverlay(left, top, px.width, px.height, px.stride, px.pixels.data(), alpha, scale,
                                             TQelMovieOverlayType(uint32_t(type)), px.premultiplied);
      },
      left, top);
}

bool TQelEditorCore::UpdateMovieOverlay(int index, int32_t left, int32_t top,
                                        const System::Windows::Media::Imaging::BitmapSource& bitmap, uint8_t alpha,
                                        float scale) {
  return Logged<TLogLevel::InfoV>(
      u"Enter {0}, {1}, {2}",
      [&] {
        TQelEditorBase& e = Engine();
        const TOverlayPixels px(bitmap);
        // An unsupported bitmap format short-circuits to false and leaves the overlay as it was.
        return px.valid && e.UpdateMovieOverlay(index, left, top, px.width, px.height, px.stride, px.pixels.data(),
                                                alpha, scale, px.premultiplied);
      },
      index, left, top);
}

// The form without a bitmap: no pixels are passed, only position, alpha and scale.
bool TQelEditorCore::UpdateMovieOverlay(int index, int32_t left, int32_t top, uint8_t alpha, float scale) {
  return Logged<TLogLevel::InfoV>(
      u"Enter {0}, {1}, {2}", [&] { return Engine().UpdateMovieOverlay(index, left, top, alpha, scale); }, index,
      left, top);
}

bool TQelEditorCore::DeleteMovieOverlay(int index) {
  return Logged<TLogLevel::Info>(u"Enter {0}", [&] { return Engine().DeleteMovieOverlay(index); }, index);
}

void TQelEditorCore::ClearMovieOverlays() {
  Logged<TLogLevel::Info>(u"Enter", [&] { Engine().ClearMovieOverlays(); });
}

// Lets the engine draw straight into the back buffer of a new bitmap of the movie's display size,
// without a buffer in between.
std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> TQelEditorCore::GetCurrentFrameAsBitmapSource(
    bool includeObjects) {
  using namespace System::Windows::Media;
  std::shared_ptr<Imaging::WriteableBitmap> bitmap;
  Logged<TLogLevel::Info>(
      u"Enter {0}",
      [&] {
        TQelEditorBase& e = Engine();
        const uint32_t width = e.GetDisplayWidth();
        const uint32_t height = e.GetDisplayHeight();
        // At 96 dpi one pixel is one WPF unit, so the picture shows at its pixel size. Bgr32 has
        // four bytes per pixel, the layout the RGB32 call below writes.
        bitmap = std::make_shared<Imaging::WriteableBitmap>(int32_t(width), int32_t(height), 96.0, 96.0,
                                                            PixelFormats::Bgr32, nullptr);
        // The back buffer may be written only between Lock and Unlock, and AddDirtyRect must come
        // while the lock is held, or the change is not shown.
        bitmap->Lock();
        // The row length comes from the bitmap instead of being computed as width * 4, so the
        // engine steps by the rows the bitmap really has.
        e.GetCurrentFrameAsRGB32Bitmap(static_cast<uint8_t*>(bitmap->BackBuffer()), height,
                                       uint32_t(bitmap->BackBufferStride()), includeObjects);
        bitmap->AddDirtyRect(System::Windows::Int32Rect(0, 0, int32_t(width), int32_t(height)));
        bitmap->Unlock();
      },
      includeObjects);
  return bitmap;
}

// ---- checks

void TQelEditorCore::TestVideoFrameIndex(uint32_t index) {
  const uint32_t n = Engine().GetVideoFramesNumber();
  if (index >= n) {
    VeyLog::Error(u"Frame indexe %d is out of range [0..%d)", index, n);
    throw TFrameIsOutOfRangeException(index);
  }
}

// The end of the last frame in track time: a last frame at 9000 lasting 1000 gives 10000. The time
// checks use it as their exclusive limit.
uint64_t TQelEditorCore::VisibleEndTime() {
  TQelEditorBase& e = Engine();
  const uint32_t n = e.GetVideoFramesNumber();
  // Needed before n - 1, which would wrap to 4294967295 for an empty movie.
  if (n == 0) return 0;
  TMP4VideoFrameInfo last{};
  e.GetVideoFrameInfo(n - 1, &last);
  return last.time + last.duration;
}

void TQelEditorCore::TestVideoTime(uint64_t time) {
  const uint64_t end = VisibleEndTime();
  // The end itself is outside: with an end of 10000, 9999 passes and 10000 throws. An empty movie
  // has end 0, so every time throws.
  if (time >= end) {
    VeyLog::Error(u"Video time %I64d is out of range [0..%I64d)", time, end);
    throw TTimeIsOutOfRangeException(time);
  }
}

// Same check as TestVideoTime, but the limit is converted to milliseconds, so it follows the
// rounding of the engine's conversion.
void TQelEditorCore::TestVideoTimeMs(uint64_t ms) {
  const uint64_t endTime = VisibleEndTime();
  // An end of 0 is kept as 0 without asking the engine, so an empty movie rejects every value.
  const uint64_t end = endTime == 0 ? 0 : Engine().VideoFrameTimeToMs(endTime);
  if (ms >= end) {
    VeyLog::Error(u"Video time %I64d is out of range [0..%I64d)", ms, end);
    throw TTimeIsOutOfRangeException(ms);
  }
}

}  // namespace QelPlayerCore
