// The window an export renderer draws into. It is never shown, so it lives in memory and an export
// needs no display.
#pragma once
#include "foundation/window/WinApiWindow.h"

class TWindowForExport : public TWinApiWindow {
 public:
  TWindowForExport();
  void FillCreateParams(TWinApiWindowCreateParams& Params) override;
};
