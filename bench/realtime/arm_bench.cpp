// Time and memory to arm the profile watch over a synthetic home folder,
// the way the profile watcher arms it (excluded places left out).
//
//   arm_bench [folders=20000] [excluded share=0.1]
//
// Builds the tree in a temporary folder: top-level folders like a home's,
// each with sub-folders and a file or two, and a share of the folders
// under places the watcher never enters (node_modules, .cache, .git).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "realtime/watch.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 20000;
  const double excludedShare = argc > 2 ? std::atof(argv[2]) : 0.1;
  const fs::path root = fs::temp_directory_path() / ("kes-arm-bench-" + std::to_string(kes::platform::currentPid()));
  const int excluded = static_cast<int>(folders * excludedShare);
  const char* tops[] = {"Documents", "Downloads", "Pictures", "Projects", "Music", "src"};
  const char* hidden[] = {"node_modules", ".cache", ".git"};
  for (int i = 0; i < folders; ++i) {
    fs::path d = root;
    if (i < excluded)
      d /= fs::path("Projects") / ("p" + std::to_string(i % 50)) / hidden[i % 3];
    else
      d /= tops[i % 6];
    d /= fs::path("g" + std::to_string(i / 100)) / ("f" + std::to_string(i));
    fs::create_directories(d);
    if (i % 4 == 0) std::ofstream(d / "readme.txt") << "x";
  }

  const long before = rssKiB();
  kes::platform::TreeWatch watch(root, {[](const fs::path&) {}, kes::watchFolder});
  const auto t0 = steady_clock::now();
  std::thread th([&] { (void)watch.run(); });
  while (!watch.armed()) std::this_thread::sleep_for(microseconds(200));
  const auto armedAfter = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  const long after = rssKiB();
  std::printf("folders created: %d (%d of them inside excluded places)\n", folders, excluded);
  std::printf("watches armed: %zu, limit reached: %s\n", watch.watchedDirs(),
              watch.limitReached() ? "yes" : "no");
  std::printf("time to arm: %lld ms\n", static_cast<long long>(armedAfter));
  std::printf("resident memory: %ld KiB before, %ld KiB after (+%ld KiB)\n", before, after,
              after - before);
  watch.stop();
  th.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
