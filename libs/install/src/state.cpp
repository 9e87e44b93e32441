#include "kel/install/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/durable.hpp"

namespace kel {

std::filesystem::path kel_dir(const std::filesystem::path& root) { return root / ".kel"; }
std::filesystem::path state_path(const std::filesystem::path& root) { return kel_dir(root) / "state.json"; }
std::filesystem::path journal_path(const std::filesystem::path& root) { return kel_dir(root) / "journal.json"; }
std::filesystem::path staging_path(const std::filesystem::path& root) { return kel_dir(root) / "staging"; }

std::expected<InstallState, json::Error> read_install_state(std::string_view bytes) {
  return json::read_json<InstallState>(bytes);
}

std::expected<Journal, json::Error> read_journal(std::string_view bytes) { return json::read_json<Journal>(bytes); }

std::string install_state_json(const InstallState& state) { return json::to_pretty(state); }
std::string journal_json(const Journal& journal) { return json::to_pretty(journal); }

std::optional<InstallState> load_install_state(const std::filesystem::path& root) {
  std::ifstream in(state_path(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto state = read_install_state(text.str());
  if (!state) return std::nullopt;
  return std::move(*state);
}

namespace {

std::expected<void, std::error_code> write_all_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) return std::unexpected(make_error_code(IoErrc::write_zero));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& target, std::string_view text) {
  std::filesystem::path parent = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  // The folder itself is opened without following a link in its last
  // component: a ".kel" that is a link must not carry the write elsewhere.
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(last_errno());
  UniqueFd dir_fd(dir);

  std::string name = target.filename().string();
  std::string tmp_name = std::filesystem::path(name).replace_extension("tmp").string();
  auto created = platform::create_exclusive(dir_fd.get(), tmp_name);
  if (!created) return std::unexpected(created.error());
  UniqueFd file(*created);
  if (auto w = write_all_fd(file.get(), text); !w) return w;
  if (auto s = platform::sync_fd(file.get()); !s) return s;
  file.reset();
  if (::renameat(dir_fd.get(), tmp_name.c_str(), dir_fd.get(), name.c_str()) != 0) {
    return std::unexpected(last_errno());
  }
  // The rename itself must survive a crash, or the old file comes back.
  if (auto s = platform::sync_dir_fd(dir_fd.get()); !s) return s;
  return {};
}

std::expected<void, std::error_code> write_state_file(const std::filesystem::path& target, const InstallState& state) {
  return write_file_durably(target, install_state_json(state));
}

std::expected<void, std::error_code> write_journal_file(const std::filesystem::path& target, const Journal& journal) {
  return write_file_durably(target, journal_json(journal));
}

}  // namespace kel
