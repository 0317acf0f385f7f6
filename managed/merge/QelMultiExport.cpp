// The editor's multi-movie export: the engine's three calls, with the engine's per-movie progress
// scaled into one progress over all movies.
#include <cstring>
#include <exception>
#include <memory>

#include "engine/QelEditorBase.h"
#include "export/driver/MergeMoviesTransition.h"
#include "managed/QelEditorCore.h"
#include "managed/merge/QelMerge.h"
#include "outside/veylog/VeyLog.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

// Runs one export over several movies on the editor that started it, in the order
// MultiExportStart, MultiExportAddMovie for each further movie, MultiExportFinish. The start
// creates a parameters record and stores the progress handler, each added movie moves the record's
// movie index, and the finish drops both. Progress comes back through a static callback that finds
// the editor from its user pointer and reads that shared state. A std::exception from the engine's
// export calls is logged and becomes a false result.
static_assert(uint32_t(TMergeMoviesTransitionTypeCore::FadeToWhite) == uint32_t(TMergeMoviesTransitionType::FadeToWhite));

// Returns its own argument so that the call can stand inside an engine call's argument list; a
// null record gives null back.
TMergeMoviesTransition* TMergeMoviesTransitionCore::GetBaseTransition(TMergeMoviesTransition* pTransition) const {
  if (pTransition == nullptr) return nullptr;
  std::memset(static_cast<void*>(pTransition), 0, sizeof(TMergeMoviesTransition));
  pTransition->TransitionType = TMergeMoviesTransitionType(uint32_t(TransitionType));
  pTransition->ui64FadeLengthMs = ui64FadeLengthMs;
  pTransition->ui64FadePauseMs = ui64FadePauseMs;
  return pTransition;
}

bool TQelEditorCore::MultiExportStart(const std::u16string& file, uint32_t width, uint32_t height,
                                      uint32_t fpsNumerator, uint32_t fpsDenominator, TProgressEvent progress,
                                      uint32_t totalMovies, uint64_t* offsetMs) {
  VeyLog::Info(u"Enter {0}, {1}, {2}, {3}/{4}, {5} movies", file, width, height, fpsNumerator, fpsDenominator,
               totalMovies);
  TQelEditorBase& e = Engine();
  auto params = std::make_shared<TQelMultiExportProgressorParameters>();
  // Taken before the move on the next line, after which progress no longer tells whether there was
  // a handler.
  const bool hasHandler = static_cast<bool>(progress);
  ProgressEvent.store(hasHandler ? std::make_shared<const TProgressEvent>(std::move(progress)) : nullptr);
  params->thisAsPointer = static_cast<void*>(this);
  params->thisAsCallback = &MultiExportProgressCallbackStatic;
  params->thisAsCallbackPointer = reinterpret_cast<void*>(params->thisAsCallback);
  params->ui32TotalMovies = totalMovies;
  // Stored before the engine starts, so that a progress report made during the start already finds
  // the handler and the movie total. Both stay set after a failed start, until MultiExportFinish.
  pQelMultiExportProgressorParameters = params;
  bool r = false;
  try {
    r = e.MultiExportStart(file.c_str(), width, height, fpsNumerator, fpsDenominator,
                           hasHandler ? params->thisAsCallback : TProgressCallback(nullptr), params->thisAsPointer,
                           offsetMs);
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::MultiExportAddMovie(TQelEditorCore& movie, uint32_t movieIndex,
                                         const TMergeMoviesTransitionCore& transition, uint64_t* offsetMs) {
  VeyLog::Info(u"Enter movie {0}, transition {1}, {2} ms, {3} ms", movieIndex, uint32_t(transition.TransitionType),
               transition.ui64FadeLengthMs, transition.ui64FadePauseMs);
  // Set before the check for a running export, so that a refused call also leaves UINT64_MAX
  // rather than an old offset.
  if (offsetMs != nullptr) *offsetMs = UINT64_MAX;
  TQelEditorBase& e = Engine();
  const std::shared_ptr<TQelMultiExportProgressorParameters> params = pQelMultiExportProgressorParameters;
  if (!params) {
    VeyLog::Error(u"Exit, no multi-movie export runs");
    return false;
  }
  TQelEditorBase& other = movie.Engine();
  // Set before the engine call, because reports made while this movie is exported take their base
  // from it.
  params->ui32CurrrentMovie = movieIndex;
  TMergeMoviesTransition record;
  bool r = false;
  try {
    r = e.MultiExportAddMovie(&other, transition.GetBaseTransition(&record), offsetMs);
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::MultiExportFinish() {
  VeyLog::Info(u"Enter");
  TQelEditorBase& e = Engine();
  bool r = false;
  try {
    r = e.MultiExportFinish();
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
  // Released only after the engine has finished, since it may still report until then, and also
  // when it threw.
  pQelMultiExportProgressorParameters.reset();
  ProgressEvent.store(nullptr);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

// A failing handler cancels, as for single exports.
bool TQelEditorCore::MultiExportProgressCallbackStatic(void* pUser, uint64_t current, uint64_t total) {
  auto* self = static_cast<TQelEditorCore*>(pUser);
  // No exception may pass from the handler into the engine that called it, so everything is caught
  // here.
  try {
    return self->MultiExportProgressCallback(current, total);
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  } catch (...) {
    VeyLog::Error(u"Exception occured.");
  }
  return false;
}

bool TQelEditorCore::MultiExportProgressCallback(uint64_t current, uint64_t total) {
  // The local copy keeps the handler alive through the call below, even if ProgressEvent is
  // cleared meanwhile.
  const auto handler = ProgressEvent.load();
  if (!handler || !*handler) return false;
  const std::shared_ptr<TQelMultiExportProgressorParameters> params = pQelMultiExportProgressorParameters;
  if (params) {
    // Each movie covers 100 steps; a report without a total stands at the start of its movie.
    const uint64_t base = uint32_t(params->ui32CurrrentMovie * 100u);
    // With movie index 1 of 3, a report of 50 out of 200 becomes 100 + 25 = 125 out of 300.
    current = base + (total == 0 ? 0 : current * 100 / total);
    total = uint32_t(params->ui32TotalMovies * 100u);
  }
  return (*handler)(current, total);
}

}  // namespace QelPlayerCore
