#include "kel/platform/process_job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <map>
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

extern char** environ;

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
    // Taken by another process: it stays taken while that one runs.
    if (pid > wanted || ::kill(wanted, 0) == 0) return std::nullopt;
  }
  return std::nullopt;
}

// The folder of a control-group job's group, named in why its form is in use.
std::filesystem::path group_folder(const ProcessJob& job) {
  const std::string& reason = job.form_reason();
  auto at = reason.rfind(" at ");
  return at == std::string::npos ? std::filesystem::path() : std::filesystem::path(reason.substr(at + 4));
}

// A cgroup folder of the test's own, removed once it is empty.
struct OwnGroup {
  std::filesystem::path dir;
  ~OwnGroup() {
    if (!dir.empty()) eventually([&] { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; });
  }
};

// What the old-kernel probe saw: the targets of its own open files that
// were not close-on-exec, and the descriptors that the started program and
// its keeper hold, each with its target.
struct DescriptorReport {
  std::optional<ChildExit> exit;
  std::set<std::string> leaked;
  std::map<std::string, std::map<int, std::string>> held;  // "game", "keeper"

  // Whether `who` holds one of the probe's own files.
  bool holds_ours(const std::string& who) const {
    auto found = held.find(who);
    if (found == held.end()) return false;
    for (const auto& [fd, target] : found->second)
      if (leaked.contains(target)) return true;
    return false;
  }
  std::set<int> descriptors(const std::string& who) const {
    std::set<int> out;
    if (auto found = held.find(who); found != held.end())
      for (const auto& [fd, target] : found->second) out.insert(fd);
    return out;
  }
};

DescriptorReport run_old_kernel_probe(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  DescriptorReport report;
  const auto out_path = dir / "probe.out";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return report;
  ChildSpec spec;
  spec.program = KEL_OLD_KERNEL_PROBE;
  spec.args = args;
  spec.output = ChildStream::to(out);
  spec.error = ChildStream::inherited();
  auto probe = ChildProcess::start(spec);
  ::close(out);
  if (!probe) return report;
  report.exit = probe->wait();
  std::istringstream lines(read_file(out_path));
  for (std::string who; lines >> who;) {
    if (who == "leaked") {
      std::string target;
      lines >> target;
      report.leaked.insert(target);
    } else {
      int fd = -1;
      std::string target;
      lines >> fd >> target;
      report.held[who][fd] = target;
    }
  }
  return report;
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
    // Another program may take the freed number at once: a number that a
    // running process holds says nothing of ours, and the case is tried
    // again. A zombie cannot run again.
    for (int attempt = 0;; ++attempt) {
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
      const int answer = ::kill(job.first_pid(), 0);
      if (answer == 0 && process_runs(job.first_pid()) && attempt < 20) continue;
      EXPECT_EQ(answer, -1) << "the failed child is reaped, not left as a zombie";
      break;
    }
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
  auto grandchild_watch = ProcessWatch::of(grandchild);
  ASSERT_TRUE(grandchild_watch);
  EXPECT_EQ(::getsid(grandchild), grandchild) << "it leads a session of its own";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(job.any_alive()) << "the grandchild is still in the job";
    std::this_thread::sleep_for(50ms);
  }
  job.terminate();
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
  EXPECT_TRUE(eventually([&] { return grandchild_watch->ended(); }));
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
  auto handed_watch = ProcessWatch::of(handed);
  ASSERT_TRUE(handed_watch);
  job.terminate();
  EXPECT_TRUE(eventually([&] { return handed_watch->ended(); })) << "force quit reaches it";
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
}

TEST_P(ProcessJobTest, TerminateNeverSignalsTheFirstProcessNumberOnceItPassedToAnotherProcess) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "process numbers cannot be chosen here";
  // The first process leaves a child in a session of its own and exits; once
  // it is reaped, its number is free and its process group empty. Another
  // process of the machine may take the number first: then the job is ended
  // and another one started, until a number is had.
  std::optional<ProcessJob> job;
  std::optional<ProcessWatch> kept_watch;
  std::optional<ProcessWatch> keeper_watch;  // process-group form: who would send a wrong kill
  std::optional<pid_t> unrelated;
  pid_t first = 0;
  for (int attempt = 0; attempt < 20 && !unrelated; ++attempt) {
    if (job) {
      job->terminate();
      ASSERT_TRUE(eventually([&] { return !job->any_alive(); }));
    }
    std::filesystem::remove(dir_ / "kept.pid");
    job.emplace(start(shell("setsid sleep 60 & echo $! > kept.pid; exit 0", dir_.path())));
    ASSERT_TRUE(eventually([&] { return job->first_exit().has_value(); }));
    first = job->first_pid();
    ASSERT_TRUE(eventually([&] { return read_pid(dir_ / "kept.pid") > 0; }));
    const pid_t kept = read_pid(dir_ / "kept.pid");
    ASSERT_GT(kept, 0);
    kept_watch = ProcessWatch::of(kept);
    ASSERT_TRUE(kept_watch);
    ASSERT_TRUE(eventually([&] { return ::getsid(kept) == kept; }));
    ASSERT_TRUE(job->any_alive());
    if (GetParam() == JobForm::process_group) {
      // The first process is gone: its orphan has been handed to the keeper.
      keeper_watch = ProcessWatch::of(parent_of(kept));
      ASSERT_TRUE(keeper_watch);
    }

    // Another program of the user gets that number and leads a group of it.
    unrelated = unrelated_process_numbered(first);
  }
  ASSERT_TRUE(unrelated) << "could not start a process numbered " << first;
  job->terminate();
  EXPECT_TRUE(eventually([&] { return !job->any_alive(); }));
  EXPECT_TRUE(eventually([&] { return kept_watch->ended(); }));
  // Everything terminate sends is sent once it returns, or, in the
  // process-group form, once the keeper has left with its last process.
  if (keeper_watch) {
    EXPECT_TRUE(eventually([&] { return keeper_watch->ended(); }));
  }
  EXPECT_EQ(::waitpid(*unrelated, nullptr, WNOHANG), 0) << "the unrelated process was killed";
  EXPECT_TRUE(process_runs(*unrelated));
  ::kill(*unrelated, SIGKILL);
  ::waitpid(*unrelated, nullptr, 0);
}

TEST_P(ProcessJobTest, TerminateEndsTheStartedProcessAndItsChildren) {
  ProcessJob job = start(shell("sleep 60 & sleep 60 & echo $! > last.pid; wait", dir_.path()));
  ASSERT_TRUE(eventually([&] { return read_pid(dir_ / "last.pid") > 0; }));
  pid_t worker = read_pid(dir_ / "last.pid");
  // It sleeps a minute unless ended: its number is still its own here.
  auto worker_watch = ProcessWatch::of(worker);
  ASSERT_TRUE(worker_watch);
  EXPECT_TRUE(job.any_alive());
  job.terminate();
  auto exit = job.wait_first();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ChildExit{true, SIGKILL}));
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
  EXPECT_TRUE(eventually([&] { return worker_watch->ended(); }));
}

TEST_P(ProcessJobTest, TerminateEndsAChainOfHandOversWhateverItsPace) {
  // Each hop starts the next in a session of its own and exits at once: at
  // any moment a process of the job is being born while its parent ends.
  // Bounded should the stop file never come.
  write_file(dir_ / "hop.sh",
             "hop() {\n"
             "  if [ -e stop ] || [ \"$1\" -le 0 ]; then exit 0; fi\n"
             "  echo \"$1\" > at\n"
             "  setsid sh \"$0\" $(($1 - 1)) &\n"
             "  exit 0\n"
             "}\n"
             "hop \"${1:-20000}\"\n");
  const std::string mark = dir_.path().string();
  struct StopTheChain {
    const TempDir& dir;
    ~StopTheChain() {
      write_file(dir / "stop", "");
      eventually([&] { return processes_mentioning(dir.path().string()) == 0; });
    }
  } stop_the_chain{dir_};
  ProcessJob job = start(shell("exec sh " + (dir_ / "hop.sh").string(), dir_.path()));
  ASSERT_TRUE(eventually([&] { return job.first_exit().has_value(); }));
  ASSERT_TRUE(eventually([&] {
    std::string at = read_file(dir_ / "at");
    return !at.empty() && at.back() == '\n' && std::stoi(at) < 20000 - 20;
  })) << "the chain runs, many hops later";
  ASSERT_TRUE(job.any_alive());
  job.terminate();
  EXPECT_TRUE(eventually([&] { return processes_mentioning(mark) == 0; })) << "a hop of the chain still runs";
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
}

TEST_P(ProcessJobTest, AFirstProcessThatLeftTheJobStillCountsAndForceQuitEndsIt) {
  // Process-group form: its keeper is killed (as the out-of-memory killer
  // may). Control-group form: it moves itself into another group (as a start
  // wrapper that puts itself in a scope does).
  ProcessJob job = make_job();
  OwnGroup sibling;
  std::string leave;
  if (GetParam() == JobForm::control_group) {
    const auto group = group_folder(job);
    ASSERT_FALSE(group.empty()) << job.form_reason();
    sibling.dir = group.parent_path() / ("kel-test-" + dir_.path().filename().string());
    ASSERT_EQ(::mkdir(sibling.dir.c_str(), 0755), 0) << sibling.dir;
    leave = "echo $$ > '" + (sibling.dir / "cgroup.procs").string() + "' && ";
  }
  ASSERT_TRUE(job.start(shell(leave + "echo ready > ready; exec sleep 60", dir_.path())));
  ASSERT_EQ(job.form(), GetParam()) << job.form_reason();
  ASSERT_TRUE(eventually([&] { return !read_file(dir_ / "ready").empty(); })) << "it could not leave";
  auto first = ProcessWatch::of(job.first_pid());
  ASSERT_TRUE(first);

  if (GetParam() == JobForm::process_group) {
    const pid_t keeper = parent_of(job.first_pid());
    ASSERT_GT(keeper, 1);
    auto keeper_watch = ProcessWatch::of(keeper);
    ASSERT_TRUE(keeper_watch);
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return keeper_watch->ended(); }));
  } else {
    EXPECT_NE(read_proc_file("/proc/" + std::to_string(job.first_pid()) + "/cgroup").find(sibling.dir.filename().string()),
              std::string::npos);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(job.any_alive()) << "the first process runs on";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(first->ended());
  job.terminate();
  EXPECT_TRUE(eventually([&] { return first->ended(); })) << "force quit reaches it";
  if (!first->ended()) return;
  job.wait_first();
  EXPECT_TRUE(eventually([&] { return !job.any_alive(); }));
}

TEST_P(ProcessJobTest, AControlGroupNameThatIsTakenIsPassedOver) {
  if (GetParam() != JobForm::control_group) GTEST_SKIP() << "groups are the control-group form's";
  // The next names, as groups left by an ended launcher that had our process
  // number, whose games still run.
  ProcessJob earlier = make_job();
  const auto group = group_folder(earlier);
  const std::string name = group.filename().string();
  const auto dash = name.rfind('-');
  ASSERT_NE(dash, std::string::npos) << name;
  const int n = std::stoi(name.substr(dash + 1));
  std::vector<OwnGroup> taken(3);
  for (int i = 0; i < 3; ++i) {
    taken[i].dir = group.parent_path() / (name.substr(0, dash + 1) + std::to_string(n + 1 + i));
    ASSERT_EQ(::mkdir(taken[i].dir.c_str(), 0755), 0) << taken[i].dir;
  }
  ChildSpec spec;
  spec.program = "/bin/true";
  ProcessJob job = start(spec);
  EXPECT_EQ(job.form(), JobForm::control_group) << job.form_reason();
  for (const auto& left : taken) EXPECT_NE(group_folder(job), left.dir);
  ASSERT_TRUE(job.wait_first());
}

TEST_P(ProcessJobTest, WhereCloseRangeFailsTheGameAndItsKeeperGetNoneOfOurFiles) {
  // As the kernels answer that have no close_range, and those that refuse
  // its close-on-exec flag; for a binary game, and for a script game run
  // from its open file and folder (which keeps neither).
  const bool keeper = GetParam() == JobForm::process_group;
  for (const bool script : {false, true}) {
    for (const std::string mode : {"enosys", "einval"}) {
      SCOPED_TRACE(mode + (script ? ", a script" : ", a binary"));
      std::vector<std::string> args{mode, keeper ? "keeper" : "control"};
      if (script) args.push_back("script=" + dir_.path().string());
      const DescriptorReport report = run_old_kernel_probe(dir_.path(), args);
      ASSERT_EQ(report.exit, (ChildExit{false, 0})) << "3: no script, 4: no filter, 6: no start, 77: no control group";
      ASSERT_EQ(report.leaked.size(), 3u) << "the probe's own open files: a socket pair and a pipe";
      EXPECT_EQ(report.descriptors("game"), (std::set<int>{0, 1, 2}));
      EXPECT_FALSE(report.holds_ours("game"));
      if (keeper) {
        EXPECT_TRUE(report.descriptors("keeper").contains(3)) << "its socket";
        EXPECT_FALSE(report.holds_ours("keeper"));
      }
    }
  }
}

TEST(ChildProcessOnOldKernels, WithoutCloseRangeOrProcTheChildGetsOnlyItsStreams) {
  TempDir dir;
  const DescriptorReport report = run_old_kernel_probe(dir.path(), {"enosys", "child", "no-proc"});
  ASSERT_EQ(report.exit, (ChildExit{false, 0})) << "4: no filter, 5: /proc not hidden, 6: no start";
  EXPECT_EQ(report.descriptors("game"), (std::set<int>{0, 1, 2}));
  EXPECT_FALSE(report.holds_ours("game"));
}

TEST(ProcessJobKeeper, AKeeperThatEndsWithKillRequestsUnreadStillTellsHowTheGameEnded) {
  // Force quit asked twice while the game was already ending: the keeper
  // reaps it and exits before it reads the second request.
  TempDir dir;
  auto made = ProcessJob::create(JobForm::process_group);
  ASSERT_TRUE(made);
  ProcessJob job = std::move(*made);
  ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  ASSERT_TRUE(job.start(spec));
  const pid_t keeper = parent_of(job.first_pid());
  ASSERT_GT(keeper, 1);
  auto keeper_watch = ProcessWatch::of(keeper);
  ASSERT_TRUE(keeper_watch);
  // Stopped, the keeper reads nothing and reaps nothing.
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return stat_after_name(keeper).starts_with("T "); }));
  ASSERT_EQ(::kill(job.first_pid(), SIGKILL), 0);
  job.terminate();
  job.terminate();
  ASSERT_EQ(::kill(keeper, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return keeper_watch->ended(); }));
  EXPECT_FALSE(job.any_alive());
  EXPECT_EQ(job.first_exit(), (ChildExit{true, SIGKILL}));
}

TEST(ProcessJobKeeper, StartsWhereTheLauncherNeedsALibraryPathToLoad) {
  // The probe is this library's job start in a program whose own library
  // lies in a private folder: its keeper, the same program again, loads only
  // with the launcher's LD_LIBRARY_PATH. The game still gets exactly its own
  // environment.
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> env;
  for (char** pair = environ; *pair != nullptr; ++pair) {
    std::string text = *pair;
    auto equals = text.find('=');
    if (equals != std::string::npos && !text.starts_with("LD_LIBRARY_PATH="))
      env.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  env.emplace_back("LD_LIBRARY_PATH", KEL_PRIVATE_LIBRARY_DIR);
  ChildSpec spec;
  spec.program = KEL_KEEPER_START_PROBE;
  spec.args = {(dir / "game.env").string()};
  spec.environment = env;
  spec.error = ChildStream::inherited();
  auto probe = ChildProcess::start(spec);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->wait(), (ChildExit{false, 0})) << "2: did not load, 4: the job did not start, 5: the game did not run";
  const std::string game_env = read_file(dir / "game.env");
  EXPECT_NE(game_env.find("GAME_ONLY=1\n"), std::string::npos) << game_env;
  EXPECT_EQ(game_env.find("LD_LIBRARY_PATH"), std::string::npos) << game_env;

  ChildSpec unloadable = spec;
  unloadable.environment->pop_back();
  unloadable.error = ChildStream::null_device();
  auto without = ChildProcess::start(unloadable);
  ASSERT_TRUE(without);
  EXPECT_NE(without->wait(), (ChildExit{false, 0})) << "the probe needs the library path";
}

// Whether `pid` has a socket open, read from its descriptors.
bool holds_a_socket(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string().starts_with("socket:")) return true;
  }
  return false;
}

TEST_P(ProcessJobTest, DroppingTheJobEndsNothing) {
  pid_t pid = 0;
  pid_t keeper = 0;  // process-group form
  std::optional<ProcessWatch> watch;
  {
    ChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"60"};
    spec.environment.emplace();
    spec.working_dir = dir_.path();
    ProcessJob job = start(spec);
    pid = job.first_pid();
    watch = ProcessWatch::of(pid);
    ASSERT_TRUE(watch);
    if (GetParam() == JobForm::process_group) {
      keeper = parent_of(pid);
      ASSERT_TRUE(holds_a_socket(keeper)) << "the keeper's link to the launcher";
    }
  }
  // Whatever dropping would do, it has done when the keeper has seen its
  // socket close and let go of it; in the control-group form, once the job
  // is gone.
  if (keeper > 0) {
    EXPECT_TRUE(eventually([&] { return !holds_a_socket(keeper); }));
  }
  EXPECT_TRUE(process_runs(pid)) << "games outlive the launcher's handles";
  EXPECT_FALSE(watch->ended()) << "games outlive the launcher's handles";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return watch->ended(); }));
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
  std::vector<ProcessWatch> orphans;
  for (int i = 0; i < 3; ++i) {
    // The orphan waits for the word to end, so that it is seen running.
    const std::string file = "orphan" + std::to_string(i) + ".pid";
    auto opener = ChildProcess::start(
        shell("(while [ ! -e release ]; do sleep 0.05; done) & echo $! > " + file + "; exit 0", dir_.path()));
    ASSERT_TRUE(opener);
    EXPECT_EQ(opener->wait(), (ChildExit{false, 0}));
    auto orphan = ProcessWatch::of(read_pid(dir_ / file));
    ASSERT_TRUE(orphan);
    orphans.push_back(std::move(*orphan));
  }
  write_file(dir_ / "release", "");
  ASSERT_TRUE(eventually([&] {
    for (const auto& orphan : orphans)
      if (!orphan.ended()) return false;
    return true;
  })) << "the orphans have ended";
  EXPECT_EQ(zombies_of_ours(), 0) << "orphans handed to us stay unreaped";
  job.terminate();
  job.wait_first();
}

INSTANTIATE_TEST_SUITE_P(Forms, ProcessJobTest, ::testing::Values(JobForm::control_group, JobForm::process_group),
                         [](const auto& param_info) {
                           return param_info.param == JobForm::control_group ? "ControlGroup" : "ProcessGroup";
                         });

}  // namespace
