/*
 * Draws YV12 frames with OpenGL. PrepareFrame uploads the three planes as textures, a shader turns
 * them into RGB in a frame-size framebuffer, the callback may blend bitmaps over them, and the
 * movie part is then stretched into the window's back buffer, which RenderFrame swaps to the
 * screen. GetPreparedFrame reads the frame-size framebuffer, so its result does not depend on the
 * window's size. The GL context is taken and given back within each call that needs it, under the
 * renderer's lock, so the calls may come from different threads. The constructor sets bInitialized
 * last, and the public calls do nothing useful before that.
 */
#include "engine/render/OpenGLRenderer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "editing/objects/QelMovieObject.h"
#include "foundation/log/LogClient.h"
#include "foundation/pixels/VLBitmap.h"
#include "platform/window/WindowApi.h"

namespace {

// The quad's vertices have two components; GL fills in z = 0 and w = 1 for the vec4 position.
const char* const kVertexShader =
    "#version 130\r\n attribute vec4 position; attribute vec2 texcoord; uniform mat4 modelViewProjectionMatrix; "
    "varying vec2 v_texcoord; void main() {     gl_Position = modelViewProjectionMatrix * position;     v_texcoord = "
    "texcoord.xy; }";

// BT.601 limited range; s_texture_u holds the second plane (V, Cr) and s_texture_v the third (U, Cb).
const char* const kFragmentShaderYUV =
    "#version 130\r\n varying highp vec2 v_texcoord; uniform sampler2D s_texture_y; uniform sampler2D s_texture_u; "
    "uniform sampler2D s_texture_v; void main() {     highp float y = 1.164 * (texture2D(s_texture_y, "
    "v_texcoord).r - 0.0627450980392157);     highp float c2 = texture2D(s_texture_u, v_texcoord).r - "
    "0.5019607843137255;     highp float c3 = texture2D(s_texture_v, v_texcoord).r - 0.5019607843137255;     "
    "gl_FragColor = clamp(vec4(y + 1.596 * c2, y - 0.813 * c2 - 0.391 * c3, y + 2.018 * c3, 1.0), 0.0, 1.0); }";

// The image bytes are B, G, R, A uploaded as RGBA: red and blue change places.
const char* const kFragmentShaderRGB =
    "#version 130\r\n varying highp vec2 v_texcoord; uniform sampler2D s_texture; void main() {    gl_FragColor = "
    "texture2D(s_texture, v_texcoord);\thighp float t = gl_FragColor.r;\tgl_FragColor.r = gl_FragColor.b; "
    "\tgl_FragColor.b = t;}";

// The frame's first row at the top; a bottom-up bitmap's first row at the bottom.
const GLfloat kFrameTexCoords[8] = {0, 1, 1, 1, 0, 0, 1, 0};
// The pairs follow the corner order of QuadPositions: bottom left, bottom right, top left, top
// right. A v of 0 names the first uploaded row, so here that row lands at the bottom, while
// kFrameTexCoords gives the bottom corners v = 1, the last row.
const GLfloat kImageTexCoords[8] = {0, 0, 1, 0, 0, 1, 1, 1};
// Identity except for the sign of z, which has no effect on a flat quad at z = 0. The matrix is
// symmetric, so row or column order makes no difference.
const GLfloat kMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};

const char* kCtor = "TOpenGLRenderer::TOpenGLRenderer";

// Logs a pending GL error with the format (which takes the name and the code); true when there was one.
bool GLFailed(const char* format, const char* fn) {
  // Reading the error also clears it. An error raised by an earlier call without a check of its
  // own is therefore reported under the next check's message.
  const GLenum e = glGetError();
  if (e == GL_NO_ERROR) return false;
  LogError(format, fn, int(e));
  return true;
}

}  // namespace

// Each failure logs and returns, leaving bInitialized false; the destructor frees whatever had
// been made by then. The steps depend on each other: pixel format, context, function pointers, GL
// objects, shaders, warm-up.
TOpenGLRenderer::TOpenGLRenderer(HWND hWindow, int32_t left, int32_t top, uint32_t width, uint32_t height,
                                 uint32_t frameWidth, uint32_t frameHeight, uint32_t movieWidth, uint32_t movieHeight,
                                 TDrawObjectsCallback callback, void* context)
    : TVideoRenderer(TVideoRenderer_OpenGL, hWindow, left, top, width, height, frameWidth, frameHeight, movieWidth,
                     movieHeight, callback, context) {
  const char* fn = kCtor;
  LogInfo("%s %p iswindow %d visible %d", fn, static_cast<void*>(hWnd), int(IsWindow(hWnd)),
          int(IsWindowVisible(hWnd)));
  hDC = GetDC(hWnd);
  if (!hDC) {
    LogError("%s unable to get dc %d", fn, int(GetLastError()));
    return;
  }
  const int current = GetPixelFormat(hDC);
  if (current == 0) {
    LogInfo("%s unable to retrieve the current pixel format %d", fn, int(GetLastError()));
  } else {
    // Only the success of the call counts: a format that cannot be described ends the setup.
    PIXELFORMATDESCRIPTOR described{};
    if (!DescribePixelFormat(hDC, current, sizeof(described), &described)) {
      LogError("%s DescribePixelFormat error %d", fn, int(GetLastError()));
      return;
    }
  }
  // Double-buffered: a prepared frame stays in the back buffer until RenderFrame swaps it in.
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  const int chosen = ChoosePixelFormat(hDC, &pfd);
  if (chosen == 0) {
    LogError("%s unable to choose pixel format %d", fn, int(GetLastError()));
    return;
  }
  if (chosen == current) {
    LogInfo("%s pixel formats are the same.", fn);
  } else {
    LogInfo("%s pixel formats are different %d and %d.", fn, chosen, current);
    // Windows lets a window's pixel format be set only once, so a window that already has a
    // different one makes this fail.
    if (!SetPixelFormat(hDC, chosen, &pfd)) {
      LogError("%s unable to set pixel format %d", fn, int(GetLastError()));
      return;
    }
  }
  // Needs the pixel format to be set on the device context first.
  hGLRC = wglCreateContext(hDC);
  if (!hGLRC) {
    LogError("%s unable to create wgl context %d", fn, int(GetLastError()));
    return;
  }
  // Has to come before LoadFunctions, as wglGetProcAddress finds nothing without a current
  // context.
  if (!wglMakeCurrent(hDC, hGLRC)) {
    LogError("%s unable to make wgl context current %d", fn, int(GetLastError()));
    return;
  }
  // From here on a failure also gives the context back, so that any thread can delete it.
  struct TRelease {
    // Stays true on the successful path as well, so the constructor always ends with no current
    // context and another thread can take it for the first frame.
    bool bArmed = true;
    ~TRelease() {
      if (bArmed) wglMakeCurrent(nullptr, nullptr);
    }
  } release;
  // Has to precede LogDriver, which already calls one of the loaded functions, and the creation of
  // the framebuffers.
  if (!LoadFunctions()) {
    LogError("%s unable to load glext functions.", fn);
    return;
  }
  LogDriver();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glGenTextures(3, YUVTextures);
  glGenTextures(1, &uiRGBTexture);
  glGenFramebuffers(2, FrameBuffers);
  if (GLFailed("%s glGenFramebuffers error %d", fn)) return;
  glGenRenderbuffers(2, RenderBuffers);
  if (GLFailed("%s glGenRenderbuffers error %d", fn)) return;
  // Framebuffer 0 has the frame's size and receives the picture and its objects before they are
  // scaled to the window.
  if (!InitFrameBuffer(0, frameWidth, frameHeight)) {
    LogError("%s unable to init framebuffer %d", fn, 0);
    return;
  }
  // The output-size framebuffer is never drawn into: a window not laid out yet (size 0) must not stop
  // the setup.
  if (!InitFrameBuffer(1, std::max(width, 1u), std::max(height, 1u))) {
    LogError("%s unable to init framebuffer %d", fn, 1);
    return;
  }
  if (!LoadShadersYUV()) {
    LogError("%s failed to load yuv shaders.", fn);
    return;
  }
  if (!LoadShadersRGB()) {
    LogError("%s failed to load rgb shaders.", fn);
    return;
  }
  // Corners in triangle strip order, covering the whole viewport. They are kept in a member
  // because GL is given a plain pointer and reads it at draw time. WarmUp draws with them, so they
  // must be filled before it.
  const GLfloat positions[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
  std::memcpy(QuadPositions, positions, sizeof(QuadPositions));
  // The driver builds its shader variants, blit programs and buffers on first use, which costs a
  // first frame tens of milliseconds: spend them here, before a play clock runs, not on the first
  // frames of a play (which would then be late and dropped).
  WarmUp();
  // Black until the first frame: a RenderFrame before any PrepareFrame shows no stale memory.
  for (GLuint fb : {FrameBuffers[0], 0u}) {
    // Name 0 is the window's own back buffer, whose content is undefined after the swap in WarmUp.
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  pReadBackBitmap = new TVLBitmap(int32_t(width), int32_t(height), 32);
  // Four bytes a pixel for a whole frame: 1920 x 1088 needs 8355840 bytes.
  FrameReadBack.resize(size_t(frameWidth) * frameHeight * 4);
  bInitialized = true;
}

// GL objects can only be deleted with their context current; if that fails they go with the
// context itself. The delete functions are tested for null because LoadFunctions may have failed.
// The context is deleted before its device context is released.
TOpenGLRenderer::~TOpenGLRenderer() {
  if (hGLRC && hDC && wglMakeCurrent(hDC, hGLRC)) {
    if (YUVTextures[0]) glDeleteTextures(3, YUVTextures);
    if (uiRGBTexture) glDeleteTextures(1, &uiRGBTexture);
    if (glDeleteFramebuffers && FrameBuffers[0]) glDeleteFramebuffers(2, FrameBuffers);
    if (glDeleteRenderbuffers && RenderBuffers[0]) glDeleteRenderbuffers(2, RenderBuffers);
    if (glDeleteProgram && uiProgramYUV) glDeleteProgram(uiProgramYUV);
    if (glDeleteProgram && uiProgramRGB) glDeleteProgram(uiProgramRGB);
  }
  wglMakeCurrent(nullptr, nullptr);
  if (hGLRC) wglDeleteContext(hGLRC);
  if (hDC) ReleaseDC(hWnd, hDC);
  delete pReadBackBitmap;
}

// Goes on after a missing function, so every pointer is either loaded or null, and a single miss
// makes the result false. Needs a current context.
bool TOpenGLRenderer::LoadFunctions() {
  bool ok = true;
  auto load = [&](auto& fp, const char* name) {
    // The cast takes the type from the member being filled, so a call only needs the pointer and
    // its name.
    fp = reinterpret_cast<std::remove_reference_t<decltype(fp)>>(wglGetProcAddress(name));
    if (!fp) ok = false;
  };
  load(glGenFramebuffers, "glGenFramebuffers");
  load(glGenRenderbuffers, "glGenRenderbuffers");
  load(glBindFramebuffer, "glBindFramebuffer");
  load(glBindRenderbuffer, "glBindRenderbuffer");
  load(glGetRenderbufferParameteriv, "glGetRenderbufferParameteriv");
  load(glFramebufferRenderbuffer, "glFramebufferRenderbuffer");
  load(glCheckFramebufferStatus, "glCheckFramebufferStatus");
  load(glRenderbufferStorage, "glRenderbufferStorage");
  load(glCreateProgram, "glCreateProgram");
  load(glAttachShader, "glAttachShader");
  load(glBindAttribLocation, "glBindAttribLocation");
  load(glLinkProgram, "glLinkProgram");
  load(glGetProgramiv, "glGetProgramiv");
  load(glGetUniformLocation, "glGetUniformLocation");
  load(glDeleteShader, "glDeleteShader");
  load(glDeleteProgram, "glDeleteProgram");
  load(glCreateShader, "glCreateShader");
  load(glShaderSource, "glShaderSource");
  load(glCompileShader, "glCompileShader");
  load(glGetShaderiv, "glGetShaderiv");
  load(glValidateProgram, "glValidateProgram");
  load(glGetShaderInfoLog, "glGetShaderInfoLog");
  load(glGetProgramInfoLog, "glGetProgramInfoLog");
  load(glDeleteFramebuffers, "glDeleteFramebuffers");
  load(glDeleteRenderbuffers, "glDeleteRenderbuffers");
  load(glUseProgram, "glUseProgram");
  load(glUniformMatrix4fv, "glUniformMatrix4fv");
  load(glVertexAttribPointer, "glVertexAttribPointer");
  load(glEnableVertexAttribArray, "glEnableVertexAttribArray");
  load(glActiveTexture, "glActiveTexture");
  load(glUniform1i, "glUniform1i");
  load(glBlitFramebuffer, "glBlitFramebuffer");
  load(glGetStringi, "glGetStringi");
  load(glGenBuffers, "glGenBuffers");
  load(glDeleteBuffers, "glDeleteBuffers");
  load(glBufferData, "glBufferData");
  load(glBindBuffer, "glBindBuffer");
  load(glWindowPos2f, "glWindowPos2f");
  return ok;
}

// Purely informative: nothing here can stop the setup.
void TOpenGLRenderer::LogDriver() {
  const char* fn = kCtor;
  const char* glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
  if (glsl && *glsl)
    LogInfo("%s glsl version is %s", fn, glsl);
  else
    LogError("%s unable to get glsl version", fn);
  // Drivers below version 3.0 do not know these two queries, and the zeros are then logged.
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  LogInfo("%s OpenGL version %d.%d", fn, major, minor);
  if (const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION)))
    LogInfo("%s OpenGL version by glGetString %s", fn, v);
  else
    LogInfo("%s OpenGL version by glGetString NULL error %d", fn, int(glGetError()));
  GLint extensions = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &extensions);
  for (GLint i = 0; i < extensions; ++i)
    if (const char* e = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i))))
      LogInfo("%s OpenGL ext %d: %s", fn, int(i), e);
  if (const char* v = reinterpret_cast<const char*>(glGetString(GL_VENDOR)))
    LogInfo("%s OpenGL vendor by glGetString %s", fn, v);
  else
    LogInfo("%s OpenGL vendor by glGetString NULL error %d", fn, int(glGetError()));
  if (const char* v = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
    LogInfo("%s OpenGL renderer by glGetString %s", fn, v);
  else
    LogInfo("%s OpenGL renderer by glGetString NULL error %d", fn, int(glGetError()));
}

// Gives the renderbuffer its storage and attaches it as the colour target. It can be called again
// for the same index with a new size, since it reuses the existing names. Both objects stay bound
// afterwards, so a caller must bind its own target before drawing.
bool TOpenGLRenderer::InitFrameBuffer(uint32_t index, uint32_t width, uint32_t height) {
  const char* fn = "TOpenGLRenderer::InitFrameBuffer";
  LogInfo("%s index %d, %dx%d", fn, int(index), int(width), int(height));
  glBindFramebuffer(GL_FRAMEBUFFER, FrameBuffers[index]);
  if (GLFailed("%s glBindFramebuffer error %d", fn)) return false;
  glBindRenderbuffer(GL_RENDERBUFFER, RenderBuffers[index]);
  if (GLFailed("%s glBindRenderbuffer error %d", fn)) return false;
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, GLsizei(width), GLsizei(height));
  // The error is read here and not through GLFailed, which would clear it and log it in another
  // form.
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    LogInfo("%s glRenderbufferStorage GL_RGBA8 error %d, will try RGBA", fn, int(e));
    return false;
  }
  GLint w = 0, h = 0;
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
  if (GLFailed("%s glGetRenderbufferParameteriv GL_RENDERBUFFER_WIDTH error %d", fn)) return false;
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &h);
  if (GLFailed("%s glGetRenderbufferParameteriv GL_RENDERBUFFER_HEIGHT error %d", fn)) return false;
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, RenderBuffers[index]);
  if (GLFailed("%s glFramebufferRenderbuffer error %d", fn)) return false;
  // Drawing into an incomplete framebuffer only raises errors, so this decides whether the target
  // can be used at all.
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    LogError("%s failed to make complete framebuffer object %x.", fn, unsigned(status));
    return false;
  }
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    LogError("%s failed to setup GL %x.", fn, unsigned(e));
    return false;
  }
  return true;
}

// Returns a shader the caller has to delete, or 0 after a failure, when nothing is left to free.
GLuint TOpenGLRenderer::CompileShader(GLenum type, const char* source) {
  const char* fn = "TOpenGLRenderer::CompileShader";
  const GLuint shader = glCreateShader(type);
  if (shader == 0 || shader == GL_INVALID_ENUM) {
    LogError("%s Failed to create shader %d", fn, int(type));
    return 0;
  }
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The length counts the closing zero, so 1 means an empty log. Drivers may also write one for a
  // shader that compiled, so the log alone is not a failure.
  if (length > 1) {
    std::string text(size_t(length), '\0');
    glGetShaderInfoLog(shader, length, nullptr, text.data());
    LogError("%s Shader compile log: %s", fn, text.c_str());
  }
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (!status) {
    glDeleteShader(shader);
    LogError("%s Failed to compile shader", fn);
    return 0;
  }
  return shader;
}

// Asks the driver whether the linked program can run in the present GL state; false makes
// LoadProgram discard it.
bool TOpenGLRenderer::ValidateProgram(GLuint program) {
  const char* fn = "TOpenGLRenderer::ValidateProgram";
  glValidateProgram(program);
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  if (length > 1) {
    std::string text(size_t(length), '\0');
    glGetProgramInfoLog(program, length, nullptr, text.data());
    LogError("%s Program validate log: %s", fn, text.c_str());
  }
  GLint status = 0;
  glGetProgramiv(program, GL_VALIDATE_STATUS, &status);
  if (!status) {
    LogError("%s Failed to validate program %d", fn, int(program));
    return false;
  }
  return true;
}

// Works directly on the member passed as program: it holds the finished program on success and 0
// on failure, which makes the destructor skip it.
bool TOpenGLRenderer::LoadProgram(const char* fragmentSource, GLuint& program, bool bYUV) {
  const char* fn = bYUV ? "TOpenGLRenderer::LoadShadersYUV" : "TOpenGLRenderer::LoadShadersRGB";
  program = glCreateProgram();
  const GLuint vertex = CompileShader(GL_VERTEX_SHADER, kVertexShader);
  const GLuint fragment = CompileShader(GL_FRAGMENT_SHADER, fragmentSource);
  bool ok = false;
  if (program && vertex && fragment) {
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Locations take effect at the link, so they are set before it. The numbers 0 and 1 are the
    // ones the drawing code passes to glVertexAttribPointer.
    glBindAttribLocation(program, 0, "position");
    glBindAttribLocation(program, 1, "texcoord");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
      LogError("%s Failed to link program %d", fn, int(program));
    } else {
      ok = ValidateProgram(program);
      // Uniform locations exist only after a successful link. Each program has its own, so they go
      // into separate members.
      if (bYUV) {
        iMatrixLocationYUV = glGetUniformLocation(program, "modelViewProjectionMatrix");
        iTextureYLocation = glGetUniformLocation(program, "s_texture_y");
        iTextureULocation = glGetUniformLocation(program, "s_texture_u");
        iTextureVLocation = glGetUniformLocation(program, "s_texture_v");
      } else {
        iMatrixLocationRGB = glGetUniformLocation(program, "modelViewProjectionMatrix");
        iTextureRGBLocation = glGetUniformLocation(program, "s_texture");
      }
    }
  }
  // A shader still attached is only marked here and goes away with its program; after a failed
  // setup it may be freed at once.
  if (vertex) glDeleteShader(vertex);
  if (fragment) glDeleteShader(fragment);
  if (ok) {
    LogInfo("%s OK setup GL programm", fn);
  } else if (program) {
    glDeleteProgram(program);
    program = 0;
  }
  return ok;
}

bool TOpenGLRenderer::LoadShadersYUV() { return LoadProgram(kFragmentShaderYUV, uiProgramYUV, true); }

bool TOpenGLRenderer::LoadShadersRGB() { return LoadProgram(kFragmentShaderRGB, uiProgramRGB, false); }

namespace {

// Defines the whole texture anew on each call, so the size may change between uploads. Errors are
// logged but do not stop the sequence. The texture stays bound to whichever unit is active.
void UploadTexture(const char* fn, GLuint texture, GLenum format, uint32_t width, uint32_t height,
                   const uint8_t* pixels, GLint filter = GL_LINEAR) {
  glBindTexture(GL_TEXTURE_2D, texture);
  GLFailed("%s glBindTexture error %d", fn);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), GLsizei(width), GLsizei(height), 0, format, GL_UNSIGNED_BYTE, pixels);
  GLFailed("%s glTexImage2D error %d", fn);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  GLFailed("%s glTexParameteri GL_TEXTURE_MAG_FILTER error %d", fn);
  // Only one level is uploaded, so the filter must not be one that uses mipmaps: the texture would
  // be incomplete and sample as black.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  GLFailed("%s glTexParameteri GL_TEXTURE_MIN_FILTER error %d", fn);
  // Keeps linear filtering at the border from mixing in the opposite edge.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  GLFailed("%s glTexParameteri GL_TEXTURE_WRAP_S error %d", fn);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  GLFailed("%s glTexParameteri GL_TEXTURE_WRAP_T error %d", fn);
}

}  // namespace

void TOpenGLRenderer::SetFrameYUV(const uint8_t* pFrame) {
  const char* fn = "TOpenGLRenderer::SetFrameYUV";
  // Rows are packed without padding. With the default alignment of 4, a chroma row of 357 bytes
  // would be read as 360 and the picture would shear.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (!YUVTextures[0]) glGenTextures(3, YUVTextures);
  const uint32_t w = ui32FrameWidth, h = ui32FrameHeight;
  const uint8_t* second = pFrame + size_t(w) * h;
  // In a 1920 x 1088 frame the second plane starts at byte 2088960 and the third at 2611200, each
  // chroma plane being 960 x 544.
  const uint8_t* third = second + size_t(w / 2) * (h / 2);
  // A luminance texture returns its single byte in red, which is the channel the shader reads.
  UploadTexture(fn, YUVTextures[0], GL_LUMINANCE, w, h, pFrame);
  // Each chroma sample serves its own 2 x 2 pixels, as in the processor's converter: interpolating
  // would blur colour edges and mix in the padding rows below the movie.
  UploadTexture(fn, YUVTextures[1], GL_LUMINANCE, w / 2, h / 2, second, GL_NEAREST);
  UploadTexture(fn, YUVTextures[2], GL_LUMINANCE, w / 2, h / 2, third, GL_NEAREST);
}

// One texture serves all bitmaps: each upload replaces the one before, so a bitmap must be drawn
// before the next is uploaded.
void TOpenGLRenderer::SetFrameRGB(const uint8_t* pPixels, uint32_t width, uint32_t height) {
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (!uiRGBTexture) glGenTextures(1, &uiRGBTexture);
  UploadTexture("TOpenGLRenderer::SetFrameRGB", uiRGBTexture, GL_RGBA, width, height, pPixels);
}

// A context can be current in only one thread at a time, so this fails while another thread holds
// it. That is why each user calls ReleaseContext when done.
bool TOpenGLRenderer::MakeCurrent(const char* fn) {
  if (wglGetCurrentContext() == hGLRC) return true;
  if (!wglMakeCurrent(hDC, hGLRC)) {
    LogInfo("%s unable to make wgl context current %d", fn, int(GetLastError()));
    return false;
  }
  return true;
}

void TOpenGLRenderer::ReleaseContext() { wglMakeCurrent(nullptr, nullptr); }

// Takes the context around DrawFrame. WarmUp calls DrawFrame directly, because the constructor
// already holds the context. If the context cannot be taken, the frame is skipped.
void TOpenGLRenderer::Render(const uint8_t* pFrame) {
  if (!MakeCurrent("TOpenGLRenderer::Render")) return;
  DrawFrame(pFrame, true);
  ReleaseContext();
}

// Draws the frame off screen and then scales it into the back buffer, without swapping. The caller
// must have the context current. With bObjects false the callback stays out, so the constructor
// does not call out before the renderer is ready.
void TOpenGLRenderer::DrawFrame(const uint8_t* pFrame, bool bObjects) {
  const char* fn = "TOpenGLRenderer::Render";
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, FrameBuffers[0]);
  GLFailed("%s glBindFramebuffer error %d", fn);
  glViewport(0, 0, GLsizei(ui32FrameWidth), GLsizei(ui32FrameHeight));
  GLFailed("%s glViewport error %d", fn);
  glClearColor(0, 0, 0, 1);
  GLFailed("%s glClearColor error %d", fn);
  glClear(GL_COLOR_BUFFER_BIT);
  GLFailed("%s glClear error %d", fn);
  glUseProgram(uiProgramYUV);
  GLFailed("%s glClear error %d", fn);
  SetFrameYUV(pFrame);
  if (YUVTextures[0]) {
    // Texture units 0, 1 and 2 take the planes in memory order. Setting a sampler acts on the
    // program in use, so glUseProgram has to come first.
    const GLint samplers[3] = {iTextureYLocation, iTextureULocation, iTextureVLocation};
    for (GLuint i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, YUVTextures[i]);
      glUniform1i(samplers[i], GLint(i));
    }
    glUniformMatrix4fv(iMatrixLocationYUV, 1, GL_FALSE, kMatrix);
    GLFailed("%s glUniformMatrix4fv error %d", fn);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, QuadPositions);
    GLFailed("%s glVertexAttribPointer error %d", fn);
    glEnableVertexAttribArray(0);
    GLFailed("%s glEnableVertexAttribArray error %d", fn);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kFrameTexCoords);
    GLFailed("%s glVertexAttribPointer error %d", fn);
    glEnableVertexAttribArray(1);
    GLFailed("%s glEnableVertexAttribArray error %d", fn);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    GLFailed("%s glDrawArrays error %d", fn);
    // The context is current and the frame framebuffer is still the draw target, so bitmaps
    // blended by the callback use frame coordinates. As this precedes the blit, they appear both
    // in the window and in a read-back.
    if (bObjects && pDrawObjectsCallback) pDrawObjectsCallback(ui32CurrentFrame, pDrawObjectsContext, false);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, FrameBuffers[0]);
  GLFailed("%s glBindFramebuffer GL_READ_FRAMEBUFFER error %d", fn);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  GLFailed("%s glBindFramebuffer GL_DRAW_FRAMEBUFFER error %d", fn);
  // The movie part is the frame's top rows, which lie at the top of the framebuffer (its origin is
  // the bottom left, as is the window's): rows frame height - movie height up to frame height.
  const GLint movieW = GLint(std::min(ui32MovieWidth, ui32FrameWidth));
  // With a frame of 1088 rows and a movie of 1080, the blit reads framebuffer rows 8 to 1088 and
  // leaves out the 8 padding rows at the bottom of the picture.
  const GLint movieH = GLint(std::min(ui32MovieHeight, ui32FrameHeight));
  const GLint frameH = GLint(ui32FrameHeight);
  RECT client{};
  GetClientRect(hWnd, &client);
  const GLint windowH = client.bottom - client.top;
  // Turns the rectangle from a top-left origin to GL's bottom-left one. A client height of 720, a
  // top of 60 and an output height of 600 give rows 60 to 660.
  const GLint dstY0 = windowH - i32Top - GLint(ui32OutputHeight), dstY1 = windowH - i32Top;
  // Stretches with linear filtering. Window pixels outside the output rectangle are not touched.
  glBlitFramebuffer(0, frameH - movieH, movieW, frameH, i32Left, dstY0, i32Left + GLint(ui32OutputWidth), dstY1,
                    GL_COLOR_BUFFER_BIT, GL_LINEAR);
  GLFailed("%s glBlitFramebuffer error %d", fn);
}

// Runs each drawing path once with a black picture: upload, conversion, blit, bitmap blend and
// swap. The constructor clears both targets afterwards.
void TOpenGLRenderer::WarmUp() {
  const size_t luma = size_t(ui32FrameWidth) * ui32FrameHeight;
  if (luma == 0) return;
  std::vector<uint8_t> black(luma + 2 * size_t(ui32FrameWidth / 2) * (ui32FrameHeight / 2), 128);
  // Luma 16 and chroma 128 are the values the shader subtracts, so red, green and blue all come
  // out as 0.
  std::fill_n(black.begin(), luma, uint8_t(16));
  DrawFrame(black.data(), false);
  // An image object's blend, with a transparent pixel: the picture stays black.
  const uint8_t clear[4] = {0, 0, 0, 0};
  // DrawFrame ends with the window as draw target, so the frame framebuffer must be bound again
  // for the blend.
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, FrameBuffers[0]);
  BlendImage(0, 0, clear, 1, 1);
  if (!SwapBuffers(hDC)) LogError("%s SwapBuffers error %d", kCtor, int(GetLastError()));
}

// The index is stored first because the callback receives it during Render. pFrame must hold a
// complete YV12 frame of the frame size; it is used only during the call.
void TOpenGLRenderer::PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) {
  TLock lock(this);
  ui32CurrentFrame = ui32FrameIndex;
  if (!bInitialized) return;
  if (!pFrame) {
    LogError("%s no frame", "TOpenGLRenderer::PrepareFrame");
    return;
  }
  Render(pFrame);
}

void TOpenGLRenderer::RenderFrame() {
  TLock lock(this);
  if (!bInitialized) return;
  TVideoRenderer::RenderFrame();
  // Swapping works on the device context, so the GL context does not have to be current here.
  if (!SwapBuffers(hDC)) LogError("%s SwapBuffers error %d", "TOpenGLRenderer::RenderFrame", int(GetLastError()));
}

void TOpenGLRenderer::GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp) {
  const char* fn = "TOpenGLRenderer::GetPreparedFrame";
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", fn);
    return;
  }
  if (!pPixels) return;
  if (!MakeCurrent(fn)) return;
  // Read the frame framebuffer: its rows come bottom-up, the frame's last row first.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, FrameBuffers[0]);
  // Pixels of four bytes fit this alignment exactly, so the rows arrive without gaps.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, GLsizei(ui32FrameWidth), GLsizei(ui32FrameHeight), GL_BGRA, GL_UNSIGNED_BYTE,
               FrameReadBack.data());
  GLFailed("%s glReadPixels error %d", fn);
  // The pixels are now in FrameReadBack, and the copy below needs no context.
  ReleaseContext();
  const uint32_t rowBytes = ui32FrameWidth * 4, h = ui32FrameHeight;
  // Too few rows keep the top of the picture, and a short stride cuts the right side.
  const uint32_t n = std::min(ui32Rows, h), bytes = std::min(ui32Stride, rowBytes);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* src = FrameReadBack.data() + size_t(h - 1 - i) * rowBytes;  // picture row i
    // With h = 4 and n = 2, picture row 0 comes from buffer row 3. It is written to row 0, or to
    // row 1 when bBottomUp is set.
    std::memcpy(pPixels + size_t(bBottomUp ? n - 1 - i : i) * ui32Stride, src, bytes);
  }
}

// Logs before the renderer is initialized and throws afterwards.
void TOpenGLRenderer::GetScaledPreparedFrame(uint8_t*, uint32_t, uint32_t, uint32_t) {
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", "TOpenGLRenderer::GetScaledPreparedFrame");
    return;
  }
  throw std::runtime_error("TOpenGLRenderer::GetScaledPreparedFrame not implemented.");
}

// The window handle is ignored, and drawing stays on the first window. The new rectangle is used
// by the blit of the next prepared frame; one already in the back buffer keeps its old place.
void TOpenGLRenderer::ChangeOutputWindow(HWND, int32_t left, int32_t top, uint32_t width, uint32_t height) {
  const char* fn = "TOpenGLRenderer::ChangeOutputWindow";
  TLock lock(this);
  if (!bInitialized) return;
  i32Left = left;
  i32Top = top;
  // A plain move needs no GL work, as the position is only read when a frame is drawn.
  if (width == ui32OutputWidth && height == ui32OutputHeight) return;
  // On failure the old size is kept, so a later call with the same new size tries again.
  if (!MakeCurrent(fn)) return;
  ui32OutputWidth = width;
  ui32OutputHeight = height;
  delete pReadBackBitmap;
  pReadBackBitmap = new TVLBitmap(int32_t(width), int32_t(height), 32);
  // A failure here is logged and does not matter for the picture, as nothing is drawn into this
  // framebuffer.
  InitFrameBuffer(1, std::max(width, 1u), std::max(height, 1u));
  ReleaseContext();
}

// Meant to be called from the draw callback: it takes no context itself and relies on the one
// Render made current. The callback runs with the lock held, so the lock must allow the same
// thread to enter again. Only the object's position and the bitmap are used.
void TOpenGLRenderer::DrawBitmapWithAlpha(const TQelMovieObject* pObject, TVLBitmap* pBitmap, uint8_t, bool, float,
                                          bool) {
  static const char* const kFn = "TOpenGLRenderer::DrawBitmapWithAlpha";
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", kFn);
    return;
  }
  LogInfoV("%s", kFn);
  if (pObject != nullptr) DrawBitmapAt(pObject->i32Left, pObject->i32Top, pBitmap);
  LogInfoV("%s exit", kFn);
}

void TOpenGLRenderer::DrawBitmapAt(int32_t objectLeft, int32_t objectTop, const TVLBitmap* pBitmap) {
  if (!bInitialized || !pBitmap || !pBitmap->pBits || !pBitmap->pHeader) return;
  // A top-down bitmap, with a negative biHeight, is turned away by the size test in BlendImage.
  BlendImage(objectLeft, objectTop, pBitmap->pBits, pBitmap->pHeader->biWidth, pBitmap->pHeader->biHeight);
}

// Draws bottom-up pixels over the current draw target at a position counted from the frame's top
// left. The blend state is put back afterwards; the viewport is not, but DrawFrame sets its own
// for each frame and a blit ignores it.
void TOpenGLRenderer::BlendImage(int32_t objectLeft, int32_t objectTop, const uint8_t* pPixels, int32_t w,
                                 int32_t h) {
  const char* fn = "TOpenGLRenderer::DrawBitmapWithAlpha";
  if (w <= 0 || h <= 0) return;
  // The viewport places the image, since the quad fills it exactly, one texel to a pixel. In a
  // frame of 1088 rows, a top of 100 and a height of 50 give y = 938 from the bottom.
  glViewport(objectLeft, GLint(ui32FrameHeight) - objectTop - h, w, h);
  GLFailed("%s glViewport error %d", fn);
  glUseProgram(uiProgramRGB);
  GLFailed("%s glClear error %d", fn);
  SetFrameRGB(pPixels, uint32_t(w), uint32_t(h));
  if (!uiRGBTexture) return;
  // DrawFrame leaves unit 2 active, so the upload may have bound the texture there. It is bound
  // again on unit 0, the one the sampler is told to read.
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, uiRGBTexture);
  glUniform1i(iTextureRGBLocation, 0);
  glUniformMatrix4fv(iMatrixLocationRGB, 1, GL_FALSE, kMatrix);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, QuadPositions);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kImageTexCoords);
  glEnableVertexAttribArray(1);
  // The blend state is saved because the next video frame must be drawn without blending, whatever
  // its alpha.
  const bool bBlend = glIsEnabled(GL_BLEND) == GL_TRUE;
  GLint src = GL_ONE, dst = GL_ZERO;
  glGetIntegerv(GL_BLEND_SRC_RGB, &src);
  glGetIntegerv(GL_BLEND_DST_RGB, &dst);
  glEnable(GL_BLEND);
  GLFailed("%s glEnable GL_BLEND error %d", fn);
  // Each pixel becomes image x alpha + picture x (1 - alpha): alpha 0 leaves the picture as it is
  // and 255 replaces it.
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  GLFailed("%s glBlendFunc error %d", fn);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  GLFailed("%s glDrawArrays error %d", fn);
  glBlendFunc(GLenum(src), GLenum(dst));
  if (!bBlend) glDisable(GL_BLEND);
}
