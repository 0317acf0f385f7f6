#include <stdexcept>

#include "engine/render/GDIRenderer.h"
#include "engine/render/OpenGLRenderer.h"
#include "engine/render/VideoRenderer.h"
#include "foundation/log/LogClient.h"

TVideoRenderer* CreateVideoRenderer(TVideoRenderers kind, HWND hWnd, int32_t left, int32_t top, uint32_t width,
                                    uint32_t height, uint32_t frameWidth, uint32_t frameHeight, uint32_t movieWidth,
                                    uint32_t movieHeight, TDrawObjectsCallback callback, void* context) {
  switch (kind) {
    case TVideoRenderer_GDI:
      return new TGDIRenderer(hWnd, left, top, width, height, frameWidth, frameHeight, movieWidth, movieHeight,
                              callback, context);
    case TVideoRenderer_DrawDib:
      return new TDrawDibRenderer(hWnd, left, top, width, height, frameWidth, frameHeight, movieWidth, movieHeight,
                                  callback, context);
    case TVideoRenderer_OpenGL:
      return new TOpenGLRenderer(hWnd, left, top, width, height, frameWidth, frameHeight, movieWidth, movieHeight,
                                 callback, context);
    case TVideoRenderer_D3D9_WPF:
    case TVideoRenderer_D3D9:
      // Not built on this platform yet: refused like an unknown kind.
      LogError("%s renderer kind %d is not available", "CreateVideoRenderer", int(kind));
      break;
    default:
      break;
  }
  throw std::runtime_error("Unknown video renderer.");
}
