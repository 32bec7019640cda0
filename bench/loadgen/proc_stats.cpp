#include "bench/loadgen/proc_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nubo::bench {

namespace {

// The scheduler's per-thread run time is in nanoseconds, where /proc/<pid>/stat counts
// 10 ms ticks: too coarse for the CPU cost of a few fan-out cycles.
bool threadRunTime(int pid, double& seconds) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  unsigned long long total = 0;
  bool any = false;
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) {
      total += ns;
      any = true;
    }
  }
  seconds = double(total) / 1e9;
  return any;
}

bool statTicks(int pid, double& seconds) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold blanks; fields are counted from after its closing parenthesis.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  return true;
}

}  // namespace

ProcSample SampleProc(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  if (!threadRunTime(pid, s.cpuSeconds) && !statTicks(pid, s.cpuSeconds)) return s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      s.rssKb = std::stol(line.substr(6));
      break;
    }
  }
  s.ok = true;
  return s;
}

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace nubo::bench
