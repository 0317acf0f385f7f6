// The library's process-wide message function.
#include <atomic>
#include <cstdio>

#include "platform/mp4/Mp4FileInternal.h"

namespace {

// Passes messages to one callback shared by the whole process, after Report has matched the
// message's level against the caller's verbosity mask.
void DefaultCallback(int, const char* library, const char* format, va_list args) {
  std::fprintf(stderr, "%s: ", library);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

// Atomic, so one thread can replace the callback while another reports; it is never null, so
// Report calls it unchecked.
std::atomic<TMp4MessageCallback> gCallback{DefaultCallback};

}  // namespace

void Mp4SetMessageCallback(TMp4MessageCallback callback) { gCallback.store(callback ? callback : DefaultCallback); }

TMp4MessageCallback Mp4GetMessageCallback() { return gCallback.load(); }

namespace qelmp4 {

void Report(uint32_t verbosity, int level, const char* format, ...) {
  // Levels other than error and warning, MP4_LOG_INFO included, need the details bit.
  uint32_t bit = level == MP4_LOG_ERROR ? MP4_VERBOSE_ERROR
                 : level == MP4_LOG_WARNING ? MP4_VERBOSE_WARNING
                                            : MP4_VERBOSE_DETAILS;
  if ((verbosity & bit) == 0) return;
  va_list args;
  va_start(args, format);
  gCallback.load()(level, "mp4", format, args);
  va_end(args);
}

}  // namespace qelmp4
