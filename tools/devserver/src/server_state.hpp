#pragma once
// What changes while the server runs: accounts made or changed by codes,
// used codes, sign-in tokens, play sessions, playtime and last play. Kept in
// STATE/state.json when a state folder is given, else in memory only.
// Tokens are stored as digests and new passwords as password hashes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue.hpp"

namespace kel::devserver {

// An error answer: HTTP status, the server's code and its message.
struct ApiFailure {
  int status = 400;
  std::string code;
  std::string message;
};

struct Account {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  bool is_admin = false;
  std::optional<std::vector<std::string>> games;  // none: every game
};

struct SignIn {
  std::string token;
  Account account;
};

struct InviteInfo {
  bool valid = false;
  std::optional<std::string> preset_username;
  bool reset = false;
  std::vector<std::string> games;  // game ids
};

struct OpenedSession {
  std::int64_t session_id = 0;
  std::string token;
  std::int64_t expires_at = 0;
};

struct PlayTotals {
  std::int64_t playtime_seconds = 0;
  std::optional<std::int64_t> last_played_at;
};

class ServerState {
 public:
  // Reads STATE/state.json when a folder is given (a missing file is a fresh state).
  static std::expected<std::unique_ptr<ServerState>, std::string> open(const Catalogue& catalogue,
                                                                       std::optional<std::filesystem::path> dir);

  std::expected<SignIn, ApiFailure> login(const std::string& username, const std::string& password);
  std::expected<SignIn, ApiFailure> redeem(const std::string& code, const std::string& username,
                                           const std::string& password, const std::string& display_name);
  void logout(const std::string& token);
  std::optional<Account> account_for_token(const std::string& token) const;
  InviteInfo invite(const std::string& code) const;

  std::expected<OpenedSession, ApiFailure> open_session(std::int64_t user, const std::string& game,
                                                        std::int64_t release_id, const std::string& channel);
  std::expected<void, ApiFailure> report_session(std::int64_t user, std::int64_t session_id, std::int64_t seconds,
                                                 bool end);
  PlayTotals play(std::int64_t user, const std::string& game) const;

 private:
  struct AccountRecord {
    Account account;
    std::string catalogue_password;  // from the catalogue file; empty once a hash is set
    std::string password_hash;
  };
  struct SessionRecord {
    std::int64_t id = 0;
    std::int64_t user = 0;
    std::string game;
    std::int64_t release_id = 0;
    std::string channel;
    std::int64_t seconds = 0;
    bool ended = false;
  };

  ServerState(const Catalogue& catalogue, std::optional<std::filesystem::path> dir);
  std::expected<void, std::string> load();
  // Persists the state; a write failure is reported on stderr and the
  // in-memory state stays authoritative.
  void save_locked() const;
  SignIn issue_token_locked(const AccountRecord& record);
  AccountRecord* find_username_locked(const std::string& username);

  const Catalogue& catalogue_;
  std::optional<std::filesystem::path> dir_;
  mutable std::mutex mutex_;
  std::vector<AccountRecord> accounts_;
  std::vector<std::int64_t> created_;  // ids of accounts made by invite codes
  std::set<std::string> used_codes_;
  std::map<std::string, std::int64_t> tokens_;  // token digest -> account id
  std::map<std::pair<std::int64_t, std::string>, PlayTotals> play_;
  std::map<std::int64_t, SessionRecord> sessions_;
  std::int64_t next_session_id_ = 1;
};

}  // namespace kel::devserver
