// The OpenGL renderer: each frame's three planes are uploaded as 8-bit luminance textures and turned
// into colour by a GLSL 1.30 program while drawn into a frame-size framebuffer object; image objects
// are blended into it with a second program; the movie part of that framebuffer is then blitted into
// the output rectangle of the window's back buffer, which RenderFrame presents with SwapBuffers.
//
// The WGL context is current only inside the constructor, PrepareFrame, GetPreparedFrame and
// ChangeOutputWindow, on the thread running them, and released before the renderer lock is left.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/render/VideoRenderer.h"
#include "platform/gl/GLApi.h"
#include "platform/gl/WglApi.h"

class TVLBitmap;

class TOpenGLRenderer : public TVideoRenderer {
 public:
  TOpenGLRenderer(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height,
                  uint32_t ui32FrameWidth, uint32_t ui32FrameHeight, uint32_t ui32MovieWidth, uint32_t ui32MovieHeight,
                  TDrawObjectsCallback pCallback, void* pContext);
  ~TOpenGLRenderer() override;

  void RenderFrame() override;
  // The frame-size picture of the framebuffer: the converted frame with the objects drawn on it.
  void GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp) override;
  void GetScaledPreparedFrame(uint8_t* pPixels, uint32_t ui32Stride, uint32_t ui32Width, uint32_t ui32Height) override;
  void PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) override;
  // Takes the new rectangle; the window handle is ignored.
  void ChangeOutputWindow(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height) override;

  // Blends a bottom-up 32-bit bitmap at (left, top) of the frame with the bitmap's own alpha; called
  // from the draw-objects callback while the frame framebuffer is bound (the caller holds the lock).
  // Image objects reach it with their position.
  void DrawBitmapAt(int32_t i32ObjectLeft, int32_t i32ObjectTop, const TVLBitmap* pBitmap);
  // A still image object at its position, blended with the bitmap's own alpha: the opacity, the window
  // pass, scaling and premultiplication are not used here.
  void DrawBitmapWithAlpha(const TQelMovieObject* pObject, TVLBitmap* pBitmap, uint8_t ui8Alpha, bool bWindowPass,
                           float fScaling, bool bPremultiplied) override;
  using TVideoRenderer::DrawBitmapWithAlpha;

  TVLBitmap* pReadBackBitmap = nullptr;  // follows the output size
  HGLRC hGLRC = nullptr;
  HDC hDC = nullptr;
  GLuint YUVTextures[3] = {0, 0, 0};
  GLuint uiRGBTexture = 0;
  GLuint FrameBuffers[2] = {0, 0};  // 0: frame size, 1: output size
  GLuint RenderBuffers[2] = {0, 0};
  GLfloat QuadPositions[8] = {};
  GLuint uiProgramYUV = 0;
  GLuint uiProgramRGB = 0;
  GLint iMatrixLocationYUV = -1;
  GLint iMatrixLocationRGB = -1;
  GLint iTextureYLocation = -1;
  GLint iTextureULocation = -1;
  GLint iTextureVLocation = -1;
  GLint iTextureRGBLocation = -1;

  TglGenFramebuffers glGenFramebuffers = nullptr;
  TglGenRenderbuffers glGenRenderbuffers = nullptr;
  TglBindFramebuffer glBindFramebuffer = nullptr;
  TglBindRenderbuffer glBindRenderbuffer = nullptr;
  TglGetRenderbufferParameteriv glGetRenderbufferParameteriv = nullptr;
  TglFramebufferRenderbuffer glFramebufferRenderbuffer = nullptr;
  TglCheckFramebufferStatus glCheckFramebufferStatus = nullptr;
  TglRenderbufferStorage glRenderbufferStorage = nullptr;
  TglCreateProgram glCreateProgram = nullptr;
  TglAttachShader glAttachShader = nullptr;
  TglBindAttribLocation glBindAttribLocation = nullptr;
  TglLinkProgram glLinkProgram = nullptr;
  TglGetProgramiv glGetProgramiv = nullptr;
  TglGetUniformLocation glGetUniformLocation = nullptr;
  TglDeleteShader glDeleteShader = nullptr;
  TglDeleteProgram glDeleteProgram = nullptr;
  TglCreateShader glCreateShader = nullptr;
  TglShaderSource glShaderSource = nullptr;
  TglCompileShader glCompileShader = nullptr;
  TglGetShaderiv glGetShaderiv = nullptr;
  TglValidateProgram glValidateProgram = nullptr;
  TglGetShaderInfoLog glGetShaderInfoLog = nullptr;
  TglGetProgramInfoLog glGetProgramInfoLog = nullptr;
  TglDeleteFramebuffers glDeleteFramebuffers = nullptr;
  TglDeleteRenderbuffers glDeleteRenderbuffers = nullptr;
  TglUseProgram glUseProgram = nullptr;
  TglUniformMatrix4fv glUniformMatrix4fv = nullptr;
  TglVertexAttribPointer glVertexAttribPointer = nullptr;
  TglEnableVertexAttribArray glEnableVertexAttribArray = nullptr;
  TglActiveTexture glActiveTexture = nullptr;
  TglUniform1i glUniform1i = nullptr;
  TglBlitFramebuffer glBlitFramebuffer = nullptr;
  TglGetStringi glGetStringi = nullptr;
  TglGenBuffers glGenBuffers = nullptr;
  TglDeleteBuffers glDeleteBuffers = nullptr;
  TglBufferData glBufferData = nullptr;
  TglBindBuffer glBindBuffer = nullptr;
  TglWindowPos2f glWindowPos2f = nullptr;

 private:
  bool LoadFunctions();
  void LogDriver();
  bool InitFrameBuffer(uint32_t index, uint32_t width, uint32_t height);
  bool LoadShadersYUV();
  bool LoadShadersRGB();
  bool LoadProgram(const char* fragmentSource, GLuint& program, bool bYUV);
  GLuint CompileShader(GLenum type, const char* source);
  bool ValidateProgram(GLuint program);
  void SetFrameYUV(const uint8_t* pFrame);
  void SetFrameRGB(const uint8_t* pPixels, uint32_t width, uint32_t height);
  void Render(const uint8_t* pFrame);
  // Render's drawing with the context current: the frame into framebuffer 0, its objects when asked,
  // and the blit into the window.
  void DrawFrame(const uint8_t* pFrame, bool bObjects);
  // Blends bottom-up 32-bit pixels at (left, top) of the frame; framebuffer 0 is bound.
  void BlendImage(int32_t i32Left, int32_t i32Top, const uint8_t* pPixels, int32_t i32Width, int32_t i32Height);
  // One black frame through the whole path, a blend and a present included, with the context current.
  void WarmUp();
  // Makes the context current unless it is; false when that fails.
  bool MakeCurrent(const char* fn);
  void ReleaseContext();

  std::vector<uint8_t> FrameReadBack;
};
