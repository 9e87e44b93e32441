#include "kel/platform/process_job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kel/testing/temp_dir.hpp"
#include "process_probes.hpp"

using namespace kel::platform;
using namespace kel::platform::testing;
using kel::test_support::read_file;
using kel::test_support::TempDir;
using kel::test_support::write_file;
using namespace std::chrono_literals;

namespace {

ChildSpec shell(const std::string& script, const std::filesystem::path& dir) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.environment = {{{"PATH", "/usr/bin:/bin"}}};
  spec.working_dir = dir;
  return spec;
}

// A process of ours, in no job, that got the number `wanted` and leads a
// process group of that number; none when the number could not be had.
std::optional<pid_t> unrelated_process_numbered(pid_t wanted) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string last = std::to_string(wanted - 1);
    bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!written) return std::nullopt;
    // Other processes of the machine may take the number first: try again.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (pid == wanted) {
      ::setpgid(pid, pid);
      return pid;
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  return std::nullopt;
}

class ProcessJobTest : public ::testing::TestWithParam<JobForm> {
 protected:
  void SetUp() override {
    if (GetParam() == JobForm::control_group && !ProcessJob::create(JobForm::control_group))
      GTEST_SKIP() << "no cgroup v2 group can be made here";
  }

  ProcessJob make_job() {
    auto job = ProcessJob::create(GetParam());
    EXPECT_TRUE(job);
    if (!job) return ProcessJob::create();
    return std::move(*job);
  }

  // Started as the launcher starts games: held until it is inside the job.
  ProcessJob start(const ChildSpec& spec) {
    ProcessJob job = make_job();
    auto started = job.start(spec);
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_EQ(job.form(), GetParam()) << job.form_reason();
    return job;
  }

  TempDir dir_;
};

TEST_P(ProcessJobTest, ExitCodesAndSignalsOfTheStartedProcess) {
  struct Case {
    std::string script;
    ChildExit expected;
  };
  const Case cases[] = {
      {"exit 0", {false, 0}},
      {"exit 7", {false, 7}},
      {"exit 255", {false, 255}},
      {"kill -TERM $$", {true, SIGTERM}},
  };
  for (const auto& c : cases) {
    ProcessJob job = start(shell(c.script, dir_.path()));
    // Reaped or not yet, the ended process does not count as alive.
    ASSERT_TRUE(eventually([&] { return !job.any_alive(); })) << c.script;
    EXPECT_EQ(job.first_exit(), c.expected) << c.script;
    EXPECT_EQ(job.first_exit(), c.expected) << "the answer is kept";
  }
}

TEST_P(ProcessJobTest, ArgumentsEnvironmentFolderAndStreams) {
  auto out_path = dir_ / "out.log";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  std::filesystem::create_directories(dir_ / "work");
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c",
               "printf '[%s]' \"$@\"; echo; echo \"a=$a A=$A\"; pwd; readlink /proc/self/fd/0; "
               "echo to-stderr >&2; env | grep -c '^' ",
               "sh", "one two", "", "'q'"};
  spec.environment = {{{"a", "lower"}, {"A", "upper"}, {"PATH", "/usr/bin:/bin"}}};
  spec.working_dir = dir_ / "work";
  spec.output = ChildStream::to(out);
  spec.error = ChildStream::to(out);
  ProcessJob job = start(spec);
  ::close(out);
  ASSERT_TRUE(job.wait_first());
  std::string text = read_file(out_path);
  EXPECT_NE(text.find("[one two][]['q']\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a=lower A=upper\n"), std::string::npos) << "names differ by letter case: " << text;
  EXPECT_NE(text.find((dir_ / "work").string() + "\n/dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("to-stderr\n"), std::string::npos) << text;
}

TEST_P(ProcessJobTest, ExecFailuresAreFailedStartsWithTheSystemsText) {
  write_file(dir_ / "text.txt", "not a program");
  write_file(dir_ / "garbage", "\x7f\x01\x02 garbage");
  std::filesystem::permissions(dir_ / "garbage", std::filesystem::perms::owner_all);
  struct Case {
    std::filesystem::path program;
    std::filesystem::path folder;
    int expected;
  };
  const Case cases[] = {
      {dir_ / "missing", dir_.path(), ENOENT},
      {dir_ / "text.txt", dir_.path(), EACCES},
      {dir_ / "garbage", dir_.path(), ENOEXEC},
      {"/bin/true", dir_ / "no-such-folder", ENOENT},
  };
  for (const auto& c : cases) {
    ProcessJob job = make_job();
    ChildSpec spec;
    spec.program = c.program;
    spec.environment.emplace();
    spec.working_dir = c.folder;
    auto started = job.start(spec);
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().value(), c.expected) << c.program << ": " << started.error().message();
    EXPECT_FALSE(job.any_alive());
    ASSERT_GT(job.first_pid(), 0);
    EXPECT_EQ(::kill(job.first_pid(), 0), -1) << "the failed child is reaped, not left as a zombie";
  }
}

TEST_P(ProcessJobTest, GrandchildThatCallsSetsidKeepsTheJobAliveUntilTerminated) {
  // The started process leaves a grandchild in a session of its own, waits
  // long enough for the job to have seen it, and exits.
  ProcessJob job = start(shell("setsid sh -c 'echo $$ > grandchild.pid; exec sleep 60' & "
                               "while [ ! -s grandchild.pid ]; do sleep 0.05; done; sleep 0.3; exit 3",
                               dir_.path()));
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    job.any_alive();  // the watcher's once-a-second look
    grandchild = read_pid(dir_ / "grandchild.pid");
    return grandchild > 0 && job.first_exit().has_value();
  }));
  EXPECT_EQ(job.first_exit(), (ChildExit{false, 3}));
  ASSERT_TRUE(process_runs(grandchild));
  EXPECT_EQ(::getsid(grandchild), grandchild) << "it leads a session of its own";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(job.any_alive()) << "the grandchild is still in the job";
    std::this_thread::sleep_for(50ms);
  }
  job.terminate();
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
  EXPECT_TRUE(eventually([&] { return !process_runs(grandchild); }));
}

TEST_P(ProcessJobTest, AHandOverToASetsidChildThatExitsAtOnceStaysInTheJob) {
  // A start script's way: the child calls setsid, the first process exits
  // at once, before anything has looked at the job.
  ProcessJob job = start(shell("setsid sleep 60 & echo $! > handed.pid; exit 0", dir_.path()));
  ASSERT_TRUE(eventually([&] { return job.first_exit().has_value(); }));
  EXPECT_EQ(job.first_exit(), (ChildExit{false, 0}));
  const pid_t handed = read_pid(dir_ / "handed.pid");
  ASSERT_GT(handed, 0);
  ASSERT_TRUE(eventually([&] { return ::getsid(handed) == handed; })) << "it leads a session of its own";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(job.any_alive()) << "the handed-over process is still the game";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(process_runs(handed));
  job.terminate();
  EXPECT_TRUE(eventually([&] { return !process_runs(handed); })) << "force quit reaches it";
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
}

TEST_P(ProcessJobTest, TerminateNeverSignalsTheFirstProcessNumberOnceItPassedToAnotherProcess) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "process numbers cannot be chosen here";
  // The first process leaves a child in a session of its own and exits; once
  // it is reaped, its number is free and its process group empty.
  ProcessJob job = start(shell("setsid sleep 60 & echo $! > kept.pid; exit 0", dir_.path()));
  ASSERT_TRUE(eventually([&] { return job.first_exit().has_value(); }));
  const pid_t first = job.first_pid();
  const pid_t kept = read_pid(dir_ / "kept.pid");
  ASSERT_GT(kept, 0);
  ASSERT_TRUE(eventually([&] { return ::getsid(kept) == kept; }));
  ASSERT_TRUE(job.any_alive());

  // Another program of the user gets that number and leads a group of it.
  auto unrelated = unrelated_process_numbered(first);
  ASSERT_TRUE(unrelated) << "could not start a process numbered " << first;
  job.terminate();
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
  EXPECT_TRUE(eventually([&] { return !process_runs(kept); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::waitpid(*unrelated, nullptr, WNOHANG), 0) << "the unrelated process was killed";
  EXPECT_TRUE(process_runs(*unrelated));
  ::kill(*unrelated, SIGKILL);
  ::waitpid(*unrelated, nullptr, 0);
}

TEST_P(ProcessJobTest, TerminateEndsTheStartedProcessAndItsChildren) {
  ProcessJob job = start(shell("sleep 60 & sleep 60 & echo $! > last.pid; wait", dir_.path()));
  ASSERT_TRUE(eventually([&] { return read_pid(dir_ / "last.pid") > 0; }));
  pid_t worker = read_pid(dir_ / "last.pid");
  EXPECT_TRUE(job.any_alive());
  job.terminate();
  auto exit = job.wait_first();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ChildExit{true, SIGKILL}));
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
  EXPECT_TRUE(eventually([&] { return !process_runs(worker); }));
}

TEST_P(ProcessJobTest, DroppingTheJobEndsNothing) {
  pid_t pid = 0;
  {
    ChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"60"};
    spec.environment.emplace();
    spec.working_dir = dir_.path();
    ProcessJob job = start(spec);
    pid = job.first_pid();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_runs(pid)) << "games outlive the launcher's handles";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_runs(pid); }));
  // The launcher's own child in the control-group form: reaped here.
  if (GetParam() == JobForm::control_group) {
    EXPECT_TRUE(eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }));
  }
}

TEST_P(ProcessJobTest, OrphansOfTheLaunchersOtherChildrenAreNotHandedToIt) {
  // A game runs in its job while the launcher starts other programs and
  // waits for them, as the file opener does; their children outlive them.
  ChildSpec game;
  game.program = "/bin/sleep";
  game.args = {"60"};
  ProcessJob job = start(game);
  for (int i = 0; i < 3; ++i) {
    auto opener = ChildProcess::start(shell("sleep 0.2 & exit 0", dir_.path()));
    ASSERT_TRUE(opener);
    EXPECT_EQ(opener->wait(), (ChildExit{false, 0}));
  }
  std::this_thread::sleep_for(600ms);  // the orphans have ended
  EXPECT_EQ(zombies_of_ours(), 0) << "orphans handed to us stay unreaped";
  job.terminate();
  job.wait_first();
}

INSTANTIATE_TEST_SUITE_P(Forms, ProcessJobTest, ::testing::Values(JobForm::control_group, JobForm::process_group),
                         [](const auto& param_info) {
                           return param_info.param == JobForm::control_group ? "ControlGroup" : "ProcessGroup";
                         });

}  // namespace
