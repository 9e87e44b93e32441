#include "kel/platform/process_job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "kel/testing/temp_dir.hpp"

using namespace kel::platform;
using kel::test_support::read_file;
using kel::test_support::TempDir;
using kel::test_support::write_file;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

// Alive and not a zombie.
bool process_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t read_pid(const std::filesystem::path& file) {
  std::string text = read_file(file);
  return text.empty() ? 0 : std::stoi(text);
}

ChildSpec shell(const std::string& script, const std::filesystem::path& dir, int output_fd = -1) {
  return {"/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, dir, output_fd};
}

class ProcessJobTest : public ::testing::TestWithParam<JobForm> {
 protected:
  ProcessJob make_job() {
    auto job = ProcessJob::create(GetParam());
    if (!job) return ProcessJob::create();
    return std::move(*job);
  }
  void SetUp() override {
    if (GetParam() == JobForm::control_group && !ProcessJob::create(JobForm::control_group))
      GTEST_SKIP() << "no cgroup v2 group can be made here";
  }

  // Held, put into its job, resumed: the order in which the launcher starts games.
  std::pair<ChildProcess, ProcessJob> start(const ChildSpec& spec) {
    auto child = ChildProcess::create_held(spec);
    EXPECT_TRUE(child) << child.error().message();
    ProcessJob job = make_job();
    EXPECT_EQ(job.form(), GetParam()) << job.form_reason();
    EXPECT_TRUE(job.assign(*child));
    auto resumed = child->resume();
    EXPECT_TRUE(resumed) << resumed.error().message();
    return {std::move(*child), std::move(job)};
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
    auto [child, job] = start(shell(c.script, dir_.path()));
    ASSERT_TRUE(eventually([&, &j = job] { return !j.any_alive(); })) << c.script;
    // Not reaped yet, the ended process is a zombie and does not count.
    EXPECT_EQ(child.try_wait(), c.expected) << c.script;
    EXPECT_EQ(child.try_wait(), c.expected) << "the answer is kept";
  }
}

TEST_P(ProcessJobTest, ArgumentsEnvironmentFolderAndStreams) {
  auto out_path = dir_ / "out.log";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  std::filesystem::create_directories(dir_ / "work");
  ChildSpec spec{"/bin/sh",
                 {"-c",
                  "printf '[%s]' \"$@\"; echo; echo \"a=$a A=$A\"; pwd; readlink /proc/self/fd/0; "
                  "echo to-stderr >&2; env | grep -c '^' ",
                  "sh", "one two", "", "'q'"},
                 {{"a", "lower"}, {"A", "upper"}, {"PATH", "/usr/bin:/bin"}},
                 dir_ / "work",
                 out};
  auto [child, job] = start(spec);
  ::close(out);
  ASSERT_TRUE(child.wait());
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
    auto child = ChildProcess::create_held({c.program, {}, {}, c.folder, -1});
    ASSERT_TRUE(child);
    ProcessJob job = make_job();
    ASSERT_TRUE(job.assign(*child));
    pid_t pid = child->pid();
    auto resumed = child->resume();
    ASSERT_FALSE(resumed) << c.program;
    EXPECT_EQ(resumed.error().value(), c.expected) << c.program << ": " << resumed.error().message();
    EXPECT_FALSE(child->resumed());
    EXPECT_FALSE(job.any_alive());
    EXPECT_EQ(::kill(pid, 0), -1) << "the failed child is reaped, not left as a zombie";
  }
}

TEST_P(ProcessJobTest, HeldChildThatIsNeverResumedIsEnded) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::create_held(shell("touch ran", dir_.path()));
    ASSERT_TRUE(child);
    ProcessJob job = make_job();
    ASSERT_TRUE(job.assign(*child));
    pid = child->pid();
    EXPECT_TRUE(process_runs(pid));
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran")) << "the program never ran";
}

TEST_P(ProcessJobTest, GrandchildThatCallsSetsidKeepsTheJobAliveUntilTerminated) {
  // The started process leaves a grandchild in a session of its own, waits
  // long enough for the job to have seen it, and exits.
  auto [child, job] = start(shell("setsid sh -c 'echo $$ > grandchild.pid; exec sleep 60' & "
                                  "while [ ! -s grandchild.pid ]; do sleep 0.05; done; sleep 0.3; exit 3",
                                  dir_.path()));
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&, &j = job] {
    j.any_alive();  // the watcher's once-a-second look
    grandchild = read_pid(dir_ / "grandchild.pid");
    return grandchild > 0 && child.try_wait().has_value();
  }));
  EXPECT_EQ(child.try_wait(), (ChildExit{false, 3}));
  ASSERT_TRUE(process_runs(grandchild));
  EXPECT_EQ(::getsid(grandchild), grandchild) << "it leads a session of its own";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(job.any_alive()) << "the grandchild is still in the job";
    std::this_thread::sleep_for(50ms);
  }
  job.terminate();
  EXPECT_TRUE(eventually([&, &j = job] { return !j.any_alive(); }));
  EXPECT_TRUE(eventually([&] { return !process_runs(grandchild); }));
}

TEST_P(ProcessJobTest, TerminateEndsTheStartedProcessAndItsChildren) {
  auto [child, job] = start(shell("sleep 60 & sleep 60 & echo $! > last.pid; wait", dir_.path()));
  ASSERT_TRUE(eventually([&] { return read_pid(dir_ / "last.pid") > 0; }));
  pid_t worker = read_pid(dir_ / "last.pid");
  EXPECT_TRUE(job.any_alive());
  job.terminate();
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ChildExit{true, SIGKILL}));
  EXPECT_TRUE(eventually([&, &j = job] { return !j.any_alive(); }));
  EXPECT_TRUE(eventually([&] { return !process_runs(worker); }));
}

TEST_P(ProcessJobTest, DroppingTheJobEndsNothing) {
  pid_t pid = 0;
  {
    auto [child, job] = start({"/bin/sleep", {"60"}, {}, dir_.path(), -1});
    pid = child.pid();
  }
  EXPECT_TRUE(process_runs(pid)) << "games outlive the launcher's handles";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }));
}

TEST(ChildProcess, EnvironmentAndArgumentsThatExecCannotCarryAreRefused) {
  TempDir dir;
  const ChildSpec bad[] = {
      {"/bin/true", {}, {{"A=B", "x"}}, dir.path(), -1},
      {"/bin/true", {}, {{"", "x"}}, dir.path(), -1},
      {"/bin/true", {}, {{"A", std::string("x\0y", 3)}}, dir.path(), -1},
      {"/bin/true", {std::string("a\0b", 3)}, {}, dir.path(), -1},
  };
  for (const auto& spec : bad) {
    auto child = ChildProcess::create_held(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), EINVAL);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ProcessJobTest, ::testing::Values(JobForm::control_group, JobForm::process_group),
                         [](const auto& param_info) {
                           return param_info.param == JobForm::control_group ? "ControlGroup" : "ProcessGroup";
                         });

}  // namespace
