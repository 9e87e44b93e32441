// The keyring path of token protection against a real Secret Service: a
// private session bus with gnome-keyring, its login keyring unlocked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/platform/child_process.hpp"
#include "kel/platform/token_protection.hpp"

extern char** environ;

namespace fs = std::filesystem;
using kel::platform::key_file_store;
using kel::platform::secret_service_store;
using kel::platform::TokenProtection;

namespace {

pid_t spawn_with_pipes(std::vector<std::string> argv, int* stdin_fd, int* stdout_fd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  kel::platform::ChildSpec spec;
  spec.program = argv[0];
  spec.search_path = true;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.input = kel::platform::ChildStream::to(in[0]);
  spec.output = kel::platform::ChildStream::to(out[1]);
  auto child = kel::platform::ChildProcess::start(spec);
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
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed";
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
    bus_ = spawn_with_pipes({"dbus-daemon", "--config-file=" + bus_config.string(), "--nofork", "--print-address=1"},
                            &in, &out);
    ASSERT_GT(bus_, 0);
    ::close(in);
    std::string address;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    keyring_ = spawn_with_pipes({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &in, &out);
    ASSERT_GT(keyring_, 0);
    const std::string password = "test-password";
    ASSERT_EQ(::write(in, password.data(), password.size()), static_cast<ssize_t>(password.size()));
    ::close(in);
    ::close(out);
  }

  void TearDown() override {
    stop(keyring_);
    stop(bus_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The daemon needs a moment before it owns its bus name.
  std::shared_ptr<kel::platform::KeyStore> wait_for_service() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto store = secret_service_store()) return store;
      ::usleep(100'000);
    }
    return nullptr;
  }

  fs::path root_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(SecretServiceTest, AnUnlockedKeyringHoldsTheKeyAndNoKeyFileIsMade) {
  auto store = wait_for_service();
  ASSERT_NE(store, nullptr) << "the keyring never answered";
  EXPECT_FALSE(store->load().has_value()) << "no key before the first protection";

  const fs::path key_file = root_ / "data" / "kel" / "session.key";
  TokenProtection protection({store, key_file_store(key_file)});
  auto sealed = protection.protect("keyring-token");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(sealed->starts_with("kel-protected:v1:secret-service:"));
  EXPECT_EQ(protection.unprotect(*sealed), "keyring-token");
  EXPECT_FALSE(fs::exists(key_file));

  // The same key is found again, also by a fresh store.
  auto again = secret_service_store();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TokenProtection({again}).unprotect(*sealed), "keyring-token");
  // Without the keyring, the text cannot be opened: signed out, never a token.
  EXPECT_EQ(TokenProtection({key_file_store(key_file)}).unprotect(*sealed), std::nullopt);
}

}  // namespace
