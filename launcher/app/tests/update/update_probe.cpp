// A small program that the self-update tests install and start again: it
// writes what it was started with (its arguments, its own file's size, its
// environment) to the file that UPDATE_PROBE_REPORT names, then ends.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* report = std::getenv("UPDATE_PROBE_REPORT");
  if (report == nullptr) return 0;
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return 2;
  const std::string partial = std::string(report) + ".part";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 3;
  std::fprintf(out, "argc=%d\nargv0=%s\nsize=%lld\n", argc, argv[0], static_cast<long long>(self.st_size));
  for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env=%s\n", *e);
  std::fclose(out);
  // Whole or not at all: the test waits for the final name.
  return std::rename(partial.c_str(), report) == 0 ? 0 : 4;
}
