// A stand-in for the launcher that updates itself: it finds its target as the
// launcher does (its own file, or the AppImage it runs from) and applies the
// build named on its command line to it, then writes one line of what
// happened to standard output:
//   refused: TEXT   no target (the checks of the running program)
//   failed: TEXT    the apply failed
//   applied: PATH   the target holds the build
//
// update_apply_probe URL SHA256 SIZE CA_FILE [--wait]
// With --wait it writes "ready" first and goes on only at SIGUSR1, so that a
// test can change its file while it runs.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/apply.hpp"

int main(int argc, char** argv) {
  using namespace kel::launcher;
  if (argc < 5) return 2;
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);
  if (argc > 5 && std::string_view(argv[5]) == "--wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    int seen = 0;
    if (sigwait(&go, &seen) != 0) return 3;
  }

  auto sha = kel::parse_sha256(argv[2]);
  if (!sha) return 4;
  LauncherRelease release;
  release.version = "0.2.0";
  release.platforms[kel::kThisPlatform] = LauncherBuild{argv[1], *sha, std::strtoull(argv[3], nullptr, 10)};

  auto target = update_target();
  if (!target) {
    std::printf("refused: %s\n", target.error().c_str());
    return 0;
  }
  auto applied = apply_launcher_update(release, ApplyOptions{*target, UpdateHttpOptions{argv[4]}});
  if (applied)
    std::printf("applied: %s\n", applied->c_str());
  else
    std::printf("failed: %s\n", applied.error().c_str());
  return 0;
}
