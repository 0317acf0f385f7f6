// The transition a multi-movie export writes between two movies. Crosses the library boundary by
// pointer, so its layout is fixed.
#pragma once
#include <cstddef>
#include <cstdint>

enum class TMergeMoviesTransitionType : uint32_t {
  None = 0,
  CrossFade = 1,
  FadeToBlack = 2,
  FadeToWhite = 3,
};

struct TMergeMoviesTransition {
  TMergeMoviesTransitionType TransitionType = TMergeMoviesTransitionType::None;
  uint32_t ui32Reserved = 0;
  uint64_t ui64FadeLengthMs = 2000;  // each fade
  uint64_t ui64FadePauseMs = 1000;   // the solid colour of a fade to black or white
};
static_assert(sizeof(TMergeMoviesTransitionType) == 4);
static_assert(sizeof(TMergeMoviesTransition) == 24);
static_assert(offsetof(TMergeMoviesTransition, TransitionType) == 0);
static_assert(offsetof(TMergeMoviesTransition, ui64FadeLengthMs) == 8);
static_assert(offsetof(TMergeMoviesTransition, ui64FadePauseMs) == 16);
