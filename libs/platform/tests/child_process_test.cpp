#include "kel/platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/testing/temp_dir.hpp"
#include "process_probes.hpp"

using namespace kel::platform;
using namespace kel::platform::testing;
using kel::test_support::read_file;
using kel::test_support::TempDir;
using kel::test_support::write_file;
using namespace std::chrono_literals;

namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

ChildSpec shell(const std::string& script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

TEST(ChildProcess, HeldChildThatIsNeverResumedIsEnded) {
  TempDir dir;
  pid_t pid = 0;
  {
    ChildSpec spec = shell("touch ran");
    spec.working_dir = dir.path();
    auto child = ChildProcess::start_held(spec);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_runs(pid));
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << "the program never ran";
}

TEST(ChildProcess, AHeldChildThatCannotExecIsReapedAndNotResumed) {
  TempDir dir;
  ChildSpec spec;
  spec.program = dir / "missing";
  auto child = ChildProcess::start_held(spec);
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  auto resumed = child->resume();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().value(), ENOENT);
  EXPECT_FALSE(child->resumed());
  EXPECT_EQ(::kill(pid, 0), -1) << "the failed child is reaped, not left as a zombie";
}

TEST(ChildProcess, EnvironmentAndArgumentsThatExecCannotCarryAreRefused) {
  TempDir dir;
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Env environment;
    std::vector<std::string> args;
  };
  const Case bad[] = {
      {{{"A=B", "x"}}, {}},
      {{{"", "x"}}, {}},
      {{{"A", std::string("x\0y", 3)}}, {}},
      {{}, {std::string("a\0b", 3)}},
  };
  for (const auto& c : bad) {
    ChildSpec spec;
    spec.program = "/bin/true";
    spec.args = c.args;
    spec.environment = c.environment;
    spec.working_dir = dir.path();
    auto child = ChildProcess::start_held(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), EINVAL);
  }
}

TEST(ChildProcess, ProgramsByNameOnlyWhenAskedToSearch) {
  TempDir dir;
  struct Case {
    std::string program;
    bool search;
    int expected;  // 0: it ran
  };
  const Case cases[] = {
      {"sh", true, 0},
      {"sh", false, ENOENT},  // not looked for in the working folder's stead
      {"kel-no-such-program", true, ENOENT},
      {"/bin/sh", true, 0},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.program = c.program;
    spec.search_path = c.search;
    spec.args = {"-c", "exit 0"};
    spec.working_dir = dir.path();
    auto child = ChildProcess::start(spec);
    if (c.expected == 0) {
      ASSERT_TRUE(child) << c.program << ": " << child.error().message();
      EXPECT_EQ(child->wait(), (ChildExit{false, 0})) << c.program;
    } else {
      ASSERT_FALSE(child) << c.program;
      EXPECT_EQ(child.error().value(), c.expected) << c.program;
    }
  }
}

TEST(ChildProcess, StreamsKeptFilesAndWhatIsInherited) {
  int out[2], kept[2], other[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(other), 0);  // not close-on-exec: still not the child's
  ::setenv("KEL_CHILD_TEST", "inherited", 1);
  ChildSpec spec = shell("echo \"$KEL_CHILD_TEST\"; pwd; echo to-kept >&" + std::to_string(kept[1]) +
                         "; [ -e /proc/self/fd/" + std::to_string(other[1]) + " ] && echo leaked; "
                         "readlink /proc/self/fd/0; echo to-stderr >&2");
  spec.output = ChildStream::to(out[1]);
  spec.error = ChildStream::to(out[1]);
  spec.keep_fds = {kept[1]};
  auto child = ChildProcess::start(spec);
  ::unsetenv("KEL_CHILD_TEST");
  ::close(out[1]);
  ::close(kept[1]);
  ::close(other[1]);
  ASSERT_TRUE(child) << child.error().message();
  std::string text = read_all(out[0]);
  EXPECT_EQ(child->wait(), (ChildExit{false, 0}));
  // No "leaked": the file that was not kept is closed in the child.
  EXPECT_EQ(text, "inherited\n" + std::filesystem::current_path().string() + "\n/dev/null\nto-stderr\n");
  EXPECT_EQ(read_all(kept[0]), "to-kept\n");
  for (int fd : {out[0], kept[0], other[0]}) ::close(fd);
}

// The descriptors that a program's process holds, listed between "fds" and
// "end" by a child of it (so that nothing the listing opens is among them):
// the script ends by exec'ing the shell that lists them, so what the
// script's interpreter opened for itself (close-on-exec) is not there.
constexpr char kListDescriptors[] = "echo fds; ls /proc/$$/fd; echo end";

std::set<int> listed_descriptors(const std::string& text) {
  std::set<int> out;
  const auto from = text.find("fds\n");
  const auto to = text.find("end\n", from);
  if (from == std::string::npos || to == std::string::npos) return out;
  std::istringstream lines(text.substr(from + 4, to - from - 4));
  for (int fd = -1; lines >> fd;) out.insert(fd);
  return out;
}

// A program run from its open file, in an open folder: what runs is the file
// opened and where it runs the folder opened, whatever their paths name by
// then. A "#!" script is handed to its interpreter by its path beneath that
// folder, from which it finds its own folder; neither keeps a descriptor of
// ours beyond its standard streams.
TEST(ChildProcess, AProgramAndAWorkingFolderGivenOpenAreTheOnesRun) {
  TempDir dir;
  std::filesystem::create_directories(dir / "here" / "bin");
  write_file(dir / "here" / "bin" / "game", std::string("#!/bin/sh\npwd -P\necho \"self=$0\"\ncat \"$(dirname \"$0\")/beside.txt\"\n") +
                                                "exec /bin/sh -c '" + kListDescriptors + "'\n");
  write_file(dir / "here" / "bin" / "beside.txt", "beside the game\n");
  std::filesystem::permissions(dir / "here" / "bin" / "game", std::filesystem::perms::owner_all);
  const int folder = ::open((dir / "here").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string beneath;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a script", dir / "here" / "bin" / "game", "bin/game", {}},
      {"a binary", "/bin/sh", "", {"-c", std::string("pwd -P; ") + kListDescriptors}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int program = ::open(c.file.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(program, 0);
    // The paths now name something else.
    std::filesystem::rename(dir / "here", dir / "moved");
    std::filesystem::create_directories(dir / "here" / "bin");
    write_file(dir / "here" / "bin" / "game", "#!/bin/sh\necho the other game\n");
    std::filesystem::permissions(dir / "here" / "bin" / "game", std::filesystem::perms::owner_all);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ChildSpec spec;
    spec.program = c.file;
    spec.program_fd = program;
    spec.program_in_working_dir = c.beneath;
    spec.args = c.args;
    spec.working_dir = dir / "here";  // given way to the open folder
    spec.working_dir_fd = folder;
    spec.output = ChildStream::to(out[1]);
    auto child = ChildProcess::start(spec);
    ::close(out[1]);
    ::close(program);
    ASSERT_TRUE(child) << child.error().message();
    const std::string text = read_all(out[0]);
    ::close(out[0]);
    EXPECT_EQ(child->wait(), (ChildExit{false, 0}));
    const std::string moved = (std::filesystem::canonical(dir.path()) / "moved").string();
    EXPECT_TRUE(text.starts_with(moved + "\n")) << text;
    EXPECT_EQ(text.find("the other game"), std::string::npos) << text;
    if (!c.beneath.empty()) {
      EXPECT_NE(text.find("\nself=./bin/game\nbeside the game\n"), std::string::npos) << text;
    }
    EXPECT_EQ(listed_descriptors(text), (std::set<int>{0, 1, 2})) << text;
    std::filesystem::remove_all(dir / "here");
    std::filesystem::rename(dir / "moved", dir / "here");
  }
  ::close(folder);
}

// A script is run by its path only while that path names the file opened:
// one put in its place after the open does not run instead, and without a
// path beneath the working folder a script is not run at all.
TEST(ChildProcess, AScriptRunsByItsPathOnlyWhileThePathNamesTheFileOpened) {
  TempDir dir;
  write_file(dir / "game", "#!/bin/sh\ntouch ran\n");
  std::filesystem::permissions(dir / "game", std::filesystem::perms::owner_all);
  const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* what;
    std::string beneath;
    bool replaced;
    int expected;
  };
  const Case cases[] = {
      {"another file in its place", "game", true, ESTALE},
      {"no path beneath the folder", "", false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int program = ::open((dir / "game").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(program, 0);
    if (c.replaced) {
      write_file(dir / "other", "#!/bin/sh\ntouch other-ran\n");
      std::filesystem::permissions(dir / "other", std::filesystem::perms::owner_all);
      std::filesystem::rename(dir / "other", dir / "game");
    }
    ChildSpec spec;
    spec.program = dir / "game";
    spec.program_fd = program;
    spec.program_in_working_dir = c.beneath;
    spec.working_dir_fd = folder;
    auto child = ChildProcess::start(spec);
    ::close(program);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), c.expected) << child.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    EXPECT_FALSE(std::filesystem::exists(dir / "other-ran"));
  }
  // A path given with no open file and folder to take it from is refused.
  ChildSpec lone;
  lone.program = dir / "game";
  lone.program_in_working_dir = "game";
  auto refused = ChildProcess::start(lone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), EINVAL);
  ::close(folder);
}

TEST(ChildProcess, SignalReachesOnlyAnUnreapedChild) {
  auto child = ChildProcess::start(shell("sleep 60"));
  ASSERT_TRUE(child);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), (ChildExit{true, SIGTERM}));
  child->signal(SIGTERM);  // its number is no longer its own: nothing is sent
  EXPECT_EQ(child->try_wait(), (ChildExit{true, SIGTERM}));
}

TEST(StartDetached, TheProgramAndItsOrphansAreNeverOurs) {
  TempDir dir;
  std::vector<ProcessWatch> orphans;
  for (int i = 0; i < 3; ++i) {
    ChildSpec spec = shell("sleep 0.2 & echo $! > orphan.pid; echo $PPID > parent.pid; exit 0");
    spec.working_dir = dir.path();
    ASSERT_TRUE(start_detached(spec));
    ASSERT_TRUE(eventually([&] { return read_pid(dir / "parent.pid") > 0; }));
    EXPECT_NE(read_pid(dir / "parent.pid"), ::getpid());
    // One that has ended already is a zombie of ours, or reaped elsewhere.
    if (auto orphan = ProcessWatch::of(read_pid(dir / "orphan.pid"))) orphans.push_back(std::move(*orphan));
    std::filesystem::remove(dir / "parent.pid");
    std::filesystem::remove(dir / "orphan.pid");
  }
  for (const auto& orphan : orphans) ASSERT_TRUE(eventually([&] { return orphan.ended(); }, 60s));
  EXPECT_EQ(zombies_of_ours(), 0) << "nothing was left for us to reap";

  ChildSpec missing;
  missing.program = "kel-no-such-program";
  missing.search_path = true;
  auto started = start_detached(missing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().value(), ENOENT);
}

}  // namespace
