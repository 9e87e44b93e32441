/*
 * Gives a test its own session bus and keyring daemon, and points the process's environment at
 * them. The order in SetUp matters: the daemons take their folders from the environment, so that
 * is set first, and the keyring finds the bus by the address that the bus prints once it runs.
 * Tests then poll wait_for_service, since SetUp returns without waiting for the keyring to appear
 * on the bus.
 */
#include "kel/platform/testing/private_keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kel/platform/child_process.hpp"

namespace kel::platform::testing {
namespace fs = std::filesystem;
namespace {

// Returns the child's pid, or -1 with no pipe end left open. On success the caller owns the two
// descriptors: one writes to the child's input, the other reads its output.
pid_t spawn_with_pipes(std::vector<std::string> argv, int* stdin_fd, int* stdout_fd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  ChildSpec spec;
  spec.program = argv[0];
  spec.search_path = true;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.input = ChildStream::to(in[0]);
  spec.output = ChildStream::to(out[1]);
  auto child = ChildProcess::start(spec);
  ::close(in[0]);
  ::close(out[1]);
  if (!child) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  *stdin_fd = in[1];
  *stdout_fd = out[0];
  // Signalled and reaped by stop().
  return child->pid();
}

void stop(pid_t pid) {
  // A pid of -1 marks a daemon that was not started; passed on, kill would signal every process it
  // may and waitpid would reap whichever child ends.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

void PrivateKeyringTest::SetUp() {
  if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed";
  // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change.
  std::string tmpl = (fs::temp_directory_path() / "kel-keyring-XXXXXX").string();
  root_ = ::mkdtemp(tmpl.data());
  for (const char* name : {"home", "data", "runtime"}) fs::create_directories(root_ / name);
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);

  // A session bus that starts no service on demand: with the standard
  // one, a lookup made before our keyring owns its name makes the bus start
  // a second, locked keyring, and the test's own never gets the name.
  const fs::path bus_config = root_ / "bus.conf";
  std::ofstream(bus_config) << "<busconfig><type>session</type><listen>unix:dir=" << (root_ / "runtime").string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
  int in = -1, out = -1;
  // With --nofork the bus stays our direct child, so the pid kept here is the one to signal and
  // reap.
  bus_ = spawn_with_pipes({"dbus-daemon", "--config-file=" + bus_config.string(), "--nofork", "--print-address=1"},
                          &in, &out);
  ASSERT_GT(bus_, 0);
  ::close(in);
  // The address is the first line of output. If the bus ends without printing one, the read meets
  // end of file and the address stays empty.
  std::string address;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') address += c;
  ::close(out);
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  keyring_ = spawn_with_pipes({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &in, &out);
  ASSERT_GT(keyring_, 0);
  const std::string password = "test-password";
  // The password goes in without a newline; closing the pipe marks its end.
  ASSERT_EQ(::write(in, password.data(), password.size()), static_cast<ssize_t>(password.size()));
  ::close(in);
  ::close(out);
}

void PrivateKeyringTest::TearDown() {
  // stop waits for each daemon to end, so neither is still writing when the folder is removed.
  // This also runs after a skipped SetUp, when both pids are -1 and the folder is empty.
  stop(keyring_);
  stop(bus_);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!root_.empty()) fs::remove_all(root_);
}

std::shared_ptr<KeyStore> PrivateKeyringTest::wait_for_service() const {
  // A hundred tries 100 ms apart: about ten seconds, plus the time the lookups take.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto store = secret_service_store()) return store;
    ::usleep(100'000);
  }
  return nullptr;
}

}  // namespace kel::platform::testing
