// The launcher as the window benchmark runs it: the shipped start-up and its
// hooks, with the devserver's address in place of the built-in one. It links
// what the shipped executable links and lives beside the web-view module, so
// the process it measures maps what the shipped one maps.
//
//   kel_bench_window_launcher SERVER_URL

#include <cstdio>

#include "kel/launcher/startup.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kel_bench_window_launcher SERVER_URL\n");
    return 2;
  }
  kel::launcher::StartupHooks hooks = kel::launcher::default_startup_hooks();
  hooks.server_url = argv[1];
  return kel::launcher::run(hooks);
}
