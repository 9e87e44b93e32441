/*
 * Turns the signed-in state into session.json and back, with the token passing through
 * TokenProtection both ways. Loading answers none for every failure alike, so a caller cannot tell
 * a missing file from a token that would not open, while saving reports what went wrong.
 */
#include "state/session.hpp"

#include <unistd.h>

#include <cerrno>

#include "kel/base/io_error.hpp"
#include "state/atomic_file.hpp"

namespace kel::launcher {
namespace fs = std::filesystem;

std::optional<Session> load_session(const fs::path& config_dir, std::string_view builtin_server,
                                    const TokenProtection& protection) {
  auto bytes = read_own_file(config_dir / kSessionFile);
  if (!bytes) return std::nullopt;
  auto stored = json::read_json<Session>(*bytes);
  // Compared before the token is opened, so a session for another server never reaches the key
  // store.
  if (!stored || stored->server != builtin_server) return std::nullopt;
  auto token = protection.unprotect(stored->token);
  if (!token) return std::nullopt;
  stored->token = std::move(*token);
  return std::move(*stored);
}

std::expected<void, StoreError> save_session(const std::optional<Session>& session, const fs::path& config_dir,
                                             const TokenProtection& protection) {
  const fs::path target = config_dir / kSessionFile;
  if (!session) {
    std::error_code ec;
    if (!fs::is_directory(config_dir, ec)) return {};
    auto lock = lock_target(target);
    if (!lock) return std::unexpected(lock.error());
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(StoreError{io_error_text(errno_code())});
    return {};
  }
  auto sealed = protection.protect(session->token);
  if (!sealed) return std::unexpected(StoreError{sealed.error()});
  // The sealed token goes into a copy; the caller's session keeps its plain text for further use.
  Session stored{session->server, std::move(*sealed), session->user};
  return write_atomic(target, json::to_pretty(stored));
}

}  // namespace kel::launcher
