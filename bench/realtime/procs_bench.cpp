// Processor time of one process-list pass with many processes running:
//   kes_procs_bench [children=500] [passes=20]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace {
// Processor time of this process alone, in milliseconds, so sleeping children and waiting do not
// count toward a pass.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 500;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<pid_t> kids;
  for (int i = 0; i < children; ++i) {
    // Each child becomes a two-minute sleep and stays alive through all passes; a failed exec
    // exits with 127, and a failed fork is not recorded.
    pid_t p = fork();
    if (p == 0) {
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (p > 0) kids.push_back(p);
  }
  sleep(1);
  std::size_t seen = 0;
  const double t0 = cpuMs();
  for (int i = 0; i < passes; ++i) seen = kes::platform::listProcs().size();
  // Mean per pass: 40 ms of processor time over 20 passes prints 2.00 ms. `seen` holds the last
  // pass's count.
  const double per = (cpuMs() - t0) / passes;
  std::printf("processes listed: %zu (children %d)\nCPU per pass: %.2f ms (mean of %d)\n", seen,
              children, per, passes);
  for (pid_t p : kids) kill(p, SIGKILL);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  return 0;
}
