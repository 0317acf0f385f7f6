/*
 * Parses the text of /proc files into CPU ticks, process times, byte sizes and the boot time, and
 * reads such files whole. The parsers work on text passed in and do no I/O, so one read can serve
 * several calls. They return false when a line or number they need is missing.
 */
#include "platform/pdh/ProcFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace qelproc {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one unsigned decimal after blanks; advances pos.
bool NextNumber(std::string_view s, size_t& pos, uint64_t& value) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  const char* b = s.data() + pos;
  const char* e = s.data() + s.size();
  // Signs and values too large for 64 bits are refused, and the caller's ParsePidStat retry relies
  // on the former.
  auto r = std::from_chars(b, e, value);
  if (r.ec != std::errc() || r.ptr == b) return false;
  pos = size_t(r.ptr - s.data());
  return true;
}

// The line that starts with key (followed by a blank or ':'), without its key.
bool FindLine(std::string_view text, std::string_view key, std::string_view& rest) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The character after the key must end it, so "cpu" finds the summary line and not "cpu0".
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (IsBlank(line[key.size()]) || line[key.size()] == ':')) {
      rest = line.substr(key.size());
      return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

bool ParseStatCpu(std::string_view text, int cpu, TCpuTicks& out) {
  // A negative index selects the line summed over all processors.
  std::string key = cpu < 0 ? std::string("cpu") : "cpu" + std::to_string(cpu);
  std::string_view rest;
  if (!FindLine(text, key, rest)) return false;
  // user nice system idle iowait irq softirq steal; guest time is already inside user.
  uint64_t v[8] = {};
  size_t pos = 0;
  int n = 0;
  while (n < 8 && NextNumber(rest, pos, v[n])) ++n;
  // The first four numbers are required because idle is the fourth; later ones may be absent and
  // count as 0.
  if (n < 4) return false;
  out.ui64Total = 0;
  for (int i = 0; i < n; ++i) out.ui64Total += v[i];
  // Waiting for I/O counts as idle. "100 0 50 800 50" gives total 1000 and idle 850.
  out.ui64Idle = v[3] + (n > 4 ? v[4] : 0);
  return true;
}

bool ParsePidStat(std::string_view text, TTaskTicks& out) {
  // The last parenthesis is used because the process name may itself contain parentheses and
  // blanks.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  // After the name: state (field 3), then numbers; utime and stime are fields 14 and 15,
  // starttime field 22.
  size_t pos = close + 1;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  ++pos;  // the state letter
  uint64_t fields[20] = {};
  for (int field = 4; field <= 22; ++field) {
    uint64_t v = 0;
    size_t save = pos;
    if (!NextNumber(text, pos, v)) {
      // Some fields (e.g. tty_nr, nice) may be negative; skip their sign.
      pos = save;
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      if (pos < text.size() && text[pos] == '-') ++pos;
      if (!NextNumber(text, pos, v)) return false;
      // A negative field is stored as 0; it is parsed only to reach the next one.
      v = 0;
    }
    // Field 14 goes to index 0, 15 to 1 and 22 to 8; earlier fields are only stepped over.
    if (field >= 14 && field - 14 < 20) fields[field - 14] = v;
  }
  out.ui64User = fields[0];
  out.ui64System = fields[1];
  out.ui64StartTime = fields[22 - 14];
  return true;
}

bool ParseKbField(std::string_view text, std::string_view key, uint64_t& bytes) {
  std::string_view rest;
  if (!FindLine(text, key, rest)) return false;
  size_t pos = 0;
  while (pos < rest.size() && (IsBlank(rest[pos]) || rest[pos] == ':')) ++pos;
  uint64_t kb = 0;
  if (!NextNumber(rest, pos, kb)) return false;
  // Checked before the multiplication, which would otherwise wrap around; bytes is left unchanged
  // on failure.
  if (kb > UINT64_MAX / 1024) return false;
  bytes = kb * 1024;
  return true;
}

bool ParseBootTime(std::string_view text, uint64_t& seconds) {
  std::string_view rest;
  if (!FindLine(text, "btime", rest)) return false;
  size_t pos = 0;
  return NextNumber(rest, pos, seconds);
}

// A file that cannot be opened gives an empty string, and a read error ends the text at what was
// read so far.
std::string ReadProcFile(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, size_t(r));
  }
  ::close(fd);
  return text;
}

uint64_t TicksPerSecond() {
  // Asked for once, on first use; 100 is the fallback when sysconf gives no positive value, so
  // callers can divide by it.
  static const uint64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? uint64_t(t) : uint64_t(100);
  }();
  return ticks;
}

}  // namespace qelproc
