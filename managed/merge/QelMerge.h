// Movie merging: the transition between two merged movies, and the state of a running multi-movie
// export. The editor's merging members are declared in managed/QelEditorCore.h.
#pragma once
#include <cstdint>

#include "managed/QelEditorCore.h"
#include "platform/win32/Win32Types.h"

struct TMergeMoviesTransition;

namespace QelPlayerCore {

// The engine's TMergeMoviesTransitionType; the values pass unchanged.
enum class TMergeMoviesTransitionTypeCore : uint32_t { None = 0, CrossFade = 1, FadeToBlack = 2, FadeToWhite = 3 };

class QEL_EXPORT TMergeMoviesTransitionCore {
 public:
  TMergeMoviesTransitionCore() = default;
  TMergeMoviesTransitionCore(TMergeMoviesTransitionTypeCore type, uint64_t fadeLengthMs, uint64_t fadePauseMs)
      : TransitionType(type), ui64FadeLengthMs(fadeLengthMs), ui64FadePauseMs(fadePauseMs) {}
  void Dispose() {}
  // Fills the engine's 24-byte record (zeroed first) and gives it back.
  TMergeMoviesTransition* GetBaseTransition(TMergeMoviesTransition* pTransition) const;

  TMergeMoviesTransitionTypeCore TransitionType = TMergeMoviesTransitionTypeCore::None;
  uint64_t ui64FadeLengthMs = 2000;  // each fade
  uint64_t ui64FadePauseMs = 1000;   // the solid colour held between the fades
};

// Lives from MultiExportStart to MultiExportFinish on the exporting editor. The engine calls the static
// callback with thisAsPointer; nothing needs pinning here, so the callback is a plain function pointer.
struct QEL_EXPORT TQelMultiExportProgressorParameters {
  void Dispose() {}

  void* thisAsPointer = nullptr;
  bool (*thisAsCallback)(void*, uint64_t, uint64_t) = nullptr;
  void* thisAsCallbackPointer = nullptr;
  uint32_t ui32CurrrentMovie = 0;
  uint32_t ui32TotalMovies = 0;
};

}  // namespace QelPlayerCore
