/*
 * Sets up a window whose whole style is WS_POPUP, replacing whatever style the base class filled
 * in.
 */
#include "export/driver/WindowForExport.h"

#include "foundation/helpers/QelHelpers.h"

TWindowForExport::TWindowForExport() : TWinApiWindow(ModuleInstanceHandle, u"qelwindowforexport", u"") {}

void TWindowForExport::FillCreateParams(TWinApiWindowCreateParams& Params) {
  TWinApiWindow::FillCreateParams(Params);
  Params.dwStyle = WS_POPUP;
}
