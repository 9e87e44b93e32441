#pragma once
// Tests against a Secret Service of their own: a private session bus with
// gnome-keyring, its login keyring unlocked. SetUp points this process's
// HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS into a
// fresh folder; a machine without dbus-daemon or gnome-keyring-daemon skips.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "kel/platform/key_store.hpp"

namespace kel::platform::testing {

class PrivateKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops both daemons and removes the folder.
  void TearDown() override;

  // The folder that holds "home", "data" and "runtime".
  const std::filesystem::path& root() const { return root_; }
  // The store once the daemon owns its bus name, which takes it a moment;
  // none when it never answers.
  std::shared_ptr<KeyStore> wait_for_service() const;

 private:
  std::filesystem::path root_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace kel::platform::testing
