// The demo game of the devserver's catalogue: prints the KEL_* variables it
// was given and its arguments, logs one line, then exits or keeps running.
//
//   --run          keep running until killed
//   --seconds N    keep running for N seconds
//   --exit-code N  exit with N

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifndef KEL_DEMO_VERSION
#define KEL_DEMO_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  static const char* const kVariables[] = {"KEL_API_URL",  "KEL_SESSION",      "KEL_GAME",    "KEL_USER_ID",
                                           "KEL_USERNAME", "KEL_DISPLAY_NAME", "KEL_RELEASE", "KEL_VERSION",
                                           "KEL_CHANNEL",  "KEL_DATA_DIR"};
  std::printf("kel-demo-game %s\n", KEL_DEMO_VERSION);
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    if (value)
      std::printf("%s=%s\n", name, value);
    else
      std::printf("%s is not set\n", name);
  }
  long run_seconds = 0;
  bool forever = false;
  int exit_code = 0;
  for (int i = 1; i < argc; ++i) {
    std::printf("arg %d: %s\n", i, argv[i]);
    if (std::strcmp(argv[i], "--run") == 0) forever = true;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) run_seconds = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--exit-code") == 0 && i + 1 < argc) exit_code = std::atoi(argv[i + 1]);
  }
  std::fprintf(stderr, "log: kel-demo-game %s started\n", KEL_DEMO_VERSION);
  std::fflush(nullptr);
  auto started = std::chrono::steady_clock::now();
  while (forever || std::chrono::steady_clock::now() - started < std::chrono::seconds(run_seconds))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return exit_code;
}
