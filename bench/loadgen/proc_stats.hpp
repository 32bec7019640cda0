/// CPU time and resident memory of another process, read from /proc.
#pragma once

namespace nubo::bench {

/// One reading of a process; `ok` is false when the process could not be read.
struct ProcSample {
  bool ok = false;
  double cpuSeconds = 0;  // user + system time of all its threads
  long rssKb = 0;
};

ProcSample SampleProc(int pid);

/// CPU seconds this process has used so far, all threads.
double OwnCpuSeconds();

}  // namespace nubo::bench
