// The OpenGL the engine draws with: our declarations of the GL types, the enumerants it uses, the
// GL 1.1 functions it calls directly (they resolve to the system's GL library), and the types of the
// later functions it loads through wglGetProcAddress (WglApi.h).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Gives engine code the GL vocabulary in one place: C-linkage prototypes that the linker binds,
// pointer types for entry points fetched by name at run time, and the constants passed to both. A
// caller converts each fetched address to the matching pointer type before calling it. Nothing
// checks that conversion, so widths and parameter orders must agree with the library's own ABI.
// The calls act on the context current on the calling thread, so one has to be made current first.
typedef unsigned int GLenum;
typedef unsigned char GLboolean;
typedef unsigned int GLbitfield;
typedef void GLvoid;
typedef int GLint;
typedef int GLsizei;
typedef unsigned int GLuint;
typedef float GLfloat;
typedef float GLclampf;
// Plain char, so shader sources and names can be passed as ordinary strings, while the GLubyte
// strings that GL returns need a cast.
typedef char GLchar;
typedef unsigned char GLubyte;
// Pointer-wide, so on a 64-bit build a buffer size above 2 GB still fits, which it would not in
// GLsizei.
typedef ptrdiff_t GLsizeiptr;
typedef ptrdiff_t GLintptr;

// The 1.1 functions.
void glGetIntegerv(GLenum pname, GLint* data);
// The string belongs to GL and must not be freed. The result is null on an error, for example when
// GL_EXTENSIONS is asked of a core profile.
const GLubyte* glGetString(GLenum name);
// Reading an error also clears it, so a leftover from an earlier call is reported here unless it
// was drained first.
GLenum glGetError(void);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);
void glClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha);
void glClear(GLbitfield mask);
// The setting stays in the context until it is changed again, so code that borrows a context has
// to put the old value back.
void glPixelStorei(GLenum pname, GLint param);
void glGenTextures(GLsizei n, GLuint* textures);
void glDeleteTextures(GLsizei n, const GLuint* textures);
void glBindTexture(GLenum target, GLuint texture);
// Null pixels reserve storage without defined contents. Source rows are padded to
// GL_UNPACK_ALIGNMENT: at 4, a GL_LUMINANCE byte row 3 pixels wide takes 4 bytes.
void glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border,
                  GLenum format, GLenum type, const GLvoid* pixels);
void glTexParameteri(GLenum target, GLenum pname, GLint param);
// With GL_TRIANGLE_STRIP, count vertices make count - 2 triangles, so 4 vertices draw a quad.
void glDrawArrays(GLenum mode, GLint first, GLsizei count);
void glEnable(GLenum cap);
void glDisable(GLenum cap);
GLboolean glIsEnabled(GLenum cap);
void glBlendFunc(GLenum sfactor, GLenum dfactor);
// Rows arrive bottom first, and the caller's buffer must hold them with the padding set by the
// pack state.
void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, GLvoid* pixels);
void glReadBuffer(GLenum mode);
// Blocks until all earlier commands are complete, while glFlush only makes sure that they get
// started.
void glFinish(void);
void glFlush(void);
// The rectangle counts from the lower left corner and has an effect only while GL_SCISSOR_TEST is
// enabled; it then limits glClear as well.
void glScissor(GLint x, GLint y, GLsizei width, GLsizei height);

}  // extern "C"

// Functions of GL 1.3 and later, reached through wglGetProcAddress.
using TglGenFramebuffers = void (*)(GLsizei n, GLuint* framebuffers);
using TglGenRenderbuffers = void (*)(GLsizei n, GLuint* renderbuffers);
using TglBindFramebuffer = void (*)(GLenum target, GLuint framebuffer);
using TglBindRenderbuffer = void (*)(GLenum target, GLuint renderbuffer);
using TglGetRenderbufferParameteriv = void (*)(GLenum target, GLenum pname, GLint* params);
using TglFramebufferRenderbuffer = void (*)(GLenum target, GLenum attachment, GLenum renderbuffertarget,
                                            GLuint renderbuffer);
using TglCheckFramebufferStatus = GLenum (*)(GLenum target);
using TglRenderbufferStorage = void (*)(GLenum target, GLenum internalformat, GLsizei width, GLsizei height);
using TglCreateProgram = GLuint (*)();
using TglAttachShader = void (*)(GLuint program, GLuint shader);
using TglBindAttribLocation = void (*)(GLuint program, GLuint index, const GLchar* name);
using TglLinkProgram = void (*)(GLuint program);
using TglGetProgramiv = void (*)(GLuint program, GLenum pname, GLint* params);
using TglGetUniformLocation = GLint (*)(GLuint program, const GLchar* name);
using TglDeleteShader = void (*)(GLuint shader);
using TglDeleteProgram = void (*)(GLuint program);
using TglCreateShader = GLuint (*)(GLenum type);
using TglShaderSource = void (*)(GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length);
using TglCompileShader = void (*)(GLuint shader);
using TglGetShaderiv = void (*)(GLuint shader, GLenum pname, GLint* params);
using TglValidateProgram = void (*)(GLuint program);
using TglGetShaderInfoLog = void (*)(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
using TglGetProgramInfoLog = void (*)(GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
using TglDeleteFramebuffers = void (*)(GLsizei n, const GLuint* framebuffers);
using TglDeleteRenderbuffers = void (*)(GLsizei n, const GLuint* renderbuffers);
using TglUseProgram = void (*)(GLuint program);
using TglUniformMatrix4fv = void (*)(GLint location, GLsizei count, GLboolean transpose, const GLfloat* value);
using TglVertexAttribPointer = void (*)(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                                        const void* pointer);
using TglEnableVertexAttribArray = void (*)(GLuint index);
using TglActiveTexture = void (*)(GLenum texture);
using TglUniform1i = void (*)(GLint location, GLint v0);
using TglBlitFramebuffer = void (*)(GLint srcX0, GLint srcY0, GLint srcX1, GLint srcY1, GLint dstX0, GLint dstY0,
                                    GLint dstX1, GLint dstY1, GLbitfield mask, GLenum filter);
using TglGetStringi = const GLubyte* (*)(GLenum name, GLuint index);
using TglGenBuffers = void (*)(GLsizei n, GLuint* buffers);
using TglDeleteBuffers = void (*)(GLsizei n, const GLuint* buffers);
using TglBufferData = void (*)(GLenum target, GLsizeiptr size, const void* data, GLenum usage);
using TglBindBuffer = void (*)(GLenum target, GLuint buffer);
using TglWindowPos2f = void (*)(GLfloat x, GLfloat y);
using TglGetFramebufferParameteriv = void (*)(GLenum target, GLenum pname, GLint* params);

// Enumerants (the values of the GL registry).
#define GL_UNPACK_ALIGNMENT 0x0CF5
#define GL_PACK_ALIGNMENT 0x0D05
// Zero means that rows are as long as the width being read.
#define GL_PACK_ROW_LENGTH 0x0D02
#define GL_TEXTURE_2D 0x0DE1
#define GL_LUMINANCE 0x1909
#define GL_RGBA 0x1908
#define GL_BGRA 0x80E1
#define GL_UNSIGNED_BYTE 0x1401
#define GL_TEXTURE_MAG_FILTER 0x2800
// The default minifying filter needs mipmaps, so a texture with only level 0 must be set to
// GL_LINEAR or GL_NEAREST to be sampled properly.
#define GL_TEXTURE_MIN_FILTER 0x2801
#define GL_TEXTURE_WRAP_S 0x2802
#define GL_TEXTURE_WRAP_T 0x2803
#define GL_LINEAR 0x2601
#define GL_NEAREST 0x2600
#define GL_CLAMP_TO_EDGE 0x812F
#define GL_COLOR_BUFFER_BIT 0x00004000
#define GL_TRIANGLE_STRIP 0x0005
#define GL_FLOAT 0x1406
#define GL_FALSE 0
#define GL_TRUE 1
#define GL_NO_ERROR 0
#define GL_INVALID_ENUM 0x0500
#define GL_INVALID_VALUE 0x0501
#define GL_INVALID_OPERATION 0x0502
#define GL_OUT_OF_MEMORY 0x0505
#define GL_VERSION 0x1F02
#define GL_VENDOR 0x1F00
#define GL_RENDERER 0x1F01
#define GL_EXTENSIONS 0x1F03
#define GL_SHADING_LANGUAGE_VERSION 0x8B8C
#define GL_MAJOR_VERSION 0x821B
#define GL_MINOR_VERSION 0x821C
#define GL_NUM_EXTENSIONS 0x821D
// Binding to this target replaces both the read and the draw framebuffer; the next two targets
// change one each.
#define GL_FRAMEBUFFER 0x8D40
#define GL_READ_FRAMEBUFFER 0x8CA8
#define GL_DRAW_FRAMEBUFFER 0x8CA9
#define GL_RENDERBUFFER 0x8D41
#define GL_RGBA8 0x8058
#define GL_RENDERBUFFER_WIDTH 0x8D42
#define GL_RENDERBUFFER_HEIGHT 0x8D43
#define GL_COLOR_ATTACHMENT0 0x8CE0
#define GL_FRAMEBUFFER_COMPLETE 0x8CD5
#define GL_VERTEX_SHADER 0x8B31
#define GL_FRAGMENT_SHADER 0x8B30
#define GL_COMPILE_STATUS 0x8B81
#define GL_LINK_STATUS 0x8B82
#define GL_VALIDATE_STATUS 0x8B83
// The length counts the terminating null, so it can be used directly as the buffer size.
#define GL_INFO_LOG_LENGTH 0x8B84
// glActiveTexture takes GL_TEXTURE0 + n, but a sampler set through glUniform1i takes the plain n.
#define GL_TEXTURE0 0x84C0
#define GL_BLEND 0x0BE2
#define GL_SRC_ALPHA 0x0302
#define GL_ONE_MINUS_SRC_ALPHA 0x0303
#define GL_BLEND_SRC_RGB 0x80C9
#define GL_BLEND_DST_RGB 0x80C8
#define GL_BLEND_SRC_ALPHA 0x80CB
#define GL_BLEND_DST_ALPHA 0x80CA
#define GL_READ_FRAMEBUFFER_BINDING 0x8CAA
#define GL_DRAW_FRAMEBUFFER_BINDING 0x8CA6
#define GL_BACK 0x0405
#define GL_FRONT 0x0404
#define GL_CONTEXT_PROFILE_MASK 0x9126
#define GL_CONTEXT_CORE_PROFILE_BIT 0x00000001
// While a buffer is bound here, the pointer given to glVertexAttribPointer is a byte offset into
// that buffer.
#define GL_ARRAY_BUFFER 0x8892
#define GL_VIEWPORT 0x0BA2
#define GL_SCISSOR_TEST 0x0C11
#define GL_READ_BUFFER 0x0C02
#define GL_TEXTURE_BINDING_2D 0x8069
#define GL_CURRENT_PROGRAM 0x8B8D
#define GL_ACTIVE_TEXTURE 0x84E0
#define GL_ONE 1
#define GL_ZERO 0
