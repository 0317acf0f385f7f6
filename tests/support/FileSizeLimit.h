// A file-size limit that makes this process's writes fail as on a full disk, without the engine.
#pragma once
#include <signal.h>
#include <sys/resource.h>

namespace qeltest {

// Lowers the process's file-size limit for one scope, with SIGXFSZ ignored: writes past it fail with
// EFBIG, which the file layer reports as a full disk.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved;
    lower.rlim_cur = bytes;
    ok = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  bool ok = false;

 private:
  rlimit saved{};
  void (*previous)(int) = nullptr;
};

}  // namespace qeltest
