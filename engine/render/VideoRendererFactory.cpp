/*
 * Picks the concrete renderer class for a renderer kind and builds it on the heap. Sizes, draw
 * callback and context go unchanged to the constructor, so the rest of the engine can work through
 * the common base pointer alone.
 */
#include <stdexcept>

#include "engine/render/D3D9Renderer.h"
#include "engine/render/D3D9WPFRenderer.h"
#include "engine/render/GDIRenderer.h"
#include "engine/render/OpenGLRenderer.h"
#include "engine/render/VideoRenderer.h"

// The caller owns the returned object and must delete it. The result is never null: the call
// either returns a new renderer or leaves by an exception.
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
      // Makes its own window: the caller's window and position are not passed.
      return new TD3D9WPFRenderer(width, height, frameWidth, frameHeight, movieWidth, movieHeight, callback, context);
    case TVideoRenderer_D3D9:
      return new TD3D9Renderer(hWnd, left, top, width, height, frameWidth, frameHeight, movieWidth, movieHeight,
                               callback, context);
    default:
      break;
  }
  // Reached only for a kind with no case above, since each case returns.
  throw std::runtime_error("Unknown video renderer.");
}
