// Time and memory to arm the profile watch over a synthetic home folder,
// the way the profile watcher arms it (excluded places left out).
//
//   arm_bench [folders=20000] [excluded share=0.1]
//     builds a tree in a temporary folder, arms it once, removes the tree
//   arm_bench make DIR folders [excluded share=0]
//     only builds the tree (for runs side by side with a reference tool)
//   arm_bench deep DIR depth [width=0]
//     only builds a chain of `depth` folders, each with `width` empty
//     sibling folders (the cost of arming a deep tree)
//   arm_bench arm DIR
//     only arms the tree at DIR and prints one line: ms, watches, RSS KiB
//
// The tree: top-level folders like a home's, each with sub-folders and a
// file or two, and a share of the folders under places the watcher never
// enters (node_modules, .cache, .git).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void makeTree(const fs::path& root, int folders, double excludedShare) {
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
}

struct Armed {
  long long ms = 0;
  std::size_t watches = 0;
  bool limit = false;
  long rssBefore = 0, rssAfter = 0;
};

Armed arm(const fs::path& root) {
  Armed a;
  a.rssBefore = rssKiB();
  kes::platform::TreeWatch watch(root, {[](const fs::path&) {}, kes::watchFolder});
  const auto t0 = steady_clock::now();
  std::thread th([&] { (void)watch.run(); });
  while (!watch.armed()) std::this_thread::sleep_for(microseconds(200));
  a.ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  a.rssAfter = rssKiB();
  a.watches = watch.watchedDirs();
  a.limit = watch.limitReached();
  watch.stop();
  th.join();
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "make") == 0) {
    makeTree(argv[2], std::atoi(argv[3]), argc > 4 ? std::atof(argv[4]) : 0.0);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "deep") == 0) {
    // Short names, so the deepest path stays within the system's limit.
    const int depth = std::atoi(argv[3]), width = argc > 4 ? std::atoi(argv[4]) : 0;
    fs::path d = argv[2];
    for (int i = 0; i < depth; ++i) {
      d /= "d";
      fs::create_directories(d);
      for (int w = 0; w < width; ++w) fs::create_directory(d.parent_path() / ("s" + std::to_string(w)));
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "arm") == 0) {
    Armed a = arm(argv[2]);
    std::printf("%lld ms, %zu watches%s, %ld KiB resident (+%ld KiB)\n", a.ms, a.watches,
                a.limit ? " (limit reached)" : "", a.rssAfter, a.rssAfter - a.rssBefore);
    return 0;
  }
  const int folders = argc > 1 ? std::atoi(argv[1]) : 20000;
  const double excludedShare = argc > 2 ? std::atof(argv[2]) : 0.1;
  const fs::path root =
      fs::temp_directory_path() / ("kes-arm-bench-" + std::to_string(kes::platform::currentPid()));
  makeTree(root, folders, excludedShare);
  Armed a = arm(root);
  std::printf("folders created: %d (%d of them inside excluded places)\n", folders,
              static_cast<int>(folders * excludedShare));
  std::printf("watches armed: %zu, limit reached: %s\n", a.watches, a.limit ? "yes" : "no");
  std::printf("time to arm: %lld ms\n", a.ms);
  std::printf("resident memory: %ld KiB before, %ld KiB after (+%ld KiB)\n", a.rssBefore,
              a.rssAfter, a.rssAfter - a.rssBefore);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
