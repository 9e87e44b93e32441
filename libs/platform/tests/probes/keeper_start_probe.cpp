// A program that loads only with LD_LIBRARY_PATH set (its private library has
// no run path) and starts a job in the process-group form, whose keeper is
// this program started again. Writes the game's environment to the file
// named by its argument; exits 0 when the game ran and ended as it should.
#include <cstdio>
#include <filesystem>

#include "kel/platform/process_job.hpp"

extern "C" int kel_private_library_answer();

int main(int argc, char** argv) {
  using namespace kel::platform;
  if (argc != 2 || kel_private_library_answer() != 42) return 2;
  auto job = ProcessJob::create(JobForm::process_group);
  if (!job) return 3;
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "env > \"$0\"; exit 7", argv[1]};
  spec.environment = {{{"GAME_ONLY", "1"}, {"PATH", "/usr/bin:/bin"}}};
  if (auto started = job->start(spec); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().message().c_str());
    return 4;
  }
  auto exit = job->wait_first();
  if (!exit || *exit != ChildExit{false, 7}) return 5;
  return 0;
}
