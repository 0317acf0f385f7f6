// Readers of the /proc files behind the counters and the process and memory queries.
// The parsers take the file's text so they can be checked against fixed samples.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qelproc {

// Jiffies of one "cpu" line of /proc/stat; idle counts idle and iowait, as a busy-time
// counter sees both as time the processor did no work.
struct TCpuTicks {
  uint64_t ui64Total = 0;
  uint64_t ui64Idle = 0;
};

// cpu < 0: the "cpu" summary line, else the "cpuN" line. False when the line is missing or short.
bool ParseStatCpu(std::string_view text, int cpu, TCpuTicks& out);

// Fields of /proc/<pid>/stat, in clock ticks. The command name may hold blanks and
// parentheses, so the fields are counted from its last ')'.
struct TTaskTicks {
  uint64_t ui64User = 0;
  uint64_t ui64System = 0;
  uint64_t ui64StartTime = 0;  // since boot
};
bool ParsePidStat(std::string_view text, TTaskTicks& out);

// A "Key:   value kB" line of /proc/meminfo or /proc/self/status, in bytes.
bool ParseKbField(std::string_view text, std::string_view key, uint64_t& bytes);

// "btime N" of /proc/stat: boot time in seconds since 1970.
bool ParseBootTime(std::string_view text, uint64_t& seconds);

// Whole small /proc file; empty when it cannot be read.
std::string ReadProcFile(const char* path);

// The clock-tick rate of the /proc tick fields.
uint64_t TicksPerSecond();

}  // namespace qelproc
