/*
 * Holds accounts, sign-in tokens, used codes and play sessions, and rewrites the state file after
 * changes. open builds the state from the catalogue and then lays the saved file over it, so saved
 * passwords and playtime win. The public methods on an open state take mutex_ and work on the
 * shared containers. The helpers ending in _locked expect it to be held already, and since the
 * mutex is not recursive, they must not call a public method that locks.
 */
#include "server_state.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kel/base/fd_io.hpp"
#include "kel/platform/durable.hpp"
#include "kel/base/sha256.hpp"
#include "json_text.hpp"

namespace kel::devserver {
namespace {

using nlohmann::json;

// One day, 86400 seconds: a session opened at time 1000 is given the expiry 87400.
constexpr std::int64_t kSessionSeconds = 24 * 3600;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  // Two digits per byte keep the leading zero, so byte 10 becomes 0a and a token is always 64
  // characters long.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Only this digest is stored, so a presented token has to be hashed the same way before it is
// looked up in tokens_.
std::string token_digest(const std::string& token) { return Sha256::of(token).hex(); }

// The result is a text that carries its own salt and cost settings, which is why login needs
// nothing else to verify it. Hashing can fail, for example for lack of memory; the empty string
// then returned must not be stored, because an empty password_hash means that no hash is set.
std::string hash_password(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return {};
  return out;
}

ApiFailure failure(int status, std::string code, std::string message) {
  return ApiFailure{status, std::move(code), std::move(message)};
}

}  // namespace

// Seeds accounts and playtime from the catalogue alone; load adds the saved changes afterwards.
// catalogue_ is a reference that redeem and invite read later, so the catalogue must outlive this
// object.
ServerState::ServerState(const Catalogue& catalogue, std::optional<std::filesystem::path> dir)
    : catalogue_(catalogue), dir_(std::move(dir)) {
  for (const auto& u : catalogue.users) {
    AccountRecord r;
    r.account = {u.id, u.username, u.display_name, u.is_admin, u.games};
    r.catalogue_password = u.password;
    accounts_.push_back(std::move(r));
    for (const auto& p : u.play) play_[{u.id, p.game}] = PlayTotals{p.playtime_seconds, p.last_played_at};
  }
}

std::expected<std::unique_ptr<ServerState>, std::string> ServerState::open(const Catalogue& catalogue,
                                                                           std::optional<std::filesystem::path> dir) {
  // libsodium has to be initialised before tokens or hashes are made. A repeated call returns 1,
  // so only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  std::unique_ptr<ServerState> state(new ServerState(catalogue, dir));
  if (dir) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create the state folder {}: {}", dir->string(), ec.message()));
    if (auto r = state->load(); !r) return std::unexpected(r.error());
  }
  return state;
}

// Runs from open before the state is shared, so it takes no lock. It expects the constructor to
// have filled accounts_, since saved entries are matched against the catalogue's. A missing key or
// a wrong type throws inside the try block and becomes an error text, and open then discards the
// half-filled state.
std::expected<void, std::string> ServerState::load() {
  auto path = *dir_ / "state.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  try {
    json j = parse_json(text.str(), true);
    for (const auto& a : j.at("accounts")) {
      Account acc{a.at("id").get<std::int64_t>(), a.at("username").get<std::string>(),
                  a.at("display_name").get<std::string>(), a.at("is_admin").get<bool>(), std::nullopt};
      if (!a.at("games").is_null()) acc.games = a.at("games").get<std::vector<std::string>>();
      std::string hash = a.at("password_hash").get<std::string>();
      auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const AccountRecord& r) { return r.account.id == acc.id; });
      // Saved accounts come in two kinds. One made by a code is restored whole, unless its id or
      // username is already present. One from the catalogue contributes just its password hash, so
      // its name, rights and games follow the current catalogue; if its id is gone, the entry is
      // ignored.
      if (a.at("created").get<bool>()) {
        if (it != accounts_.end() || find_username_locked(acc.username)) continue;  // the catalogue took it since
        accounts_.push_back(AccountRecord{acc, {}, hash});
        created_.push_back(acc.id);
      } else if (it != accounts_.end() && !hash.empty()) {
        it->password_hash = hash;
        it->catalogue_password.clear();
      }
    }
    for (const auto& c : j.at("used_codes")) used_codes_.insert(c.get<std::string>());
    for (const auto& [digest, id] : j.at("tokens").items()) tokens_[digest] = id.get<std::int64_t>();
    for (const auto& p : j.at("play")) {
      PlayTotals t{p.at("playtime_seconds").get<std::int64_t>(), std::nullopt};
      if (!p.at("last_played_at").is_null()) t.last_played_at = p.at("last_played_at").get<std::int64_t>();
      // Replaces the total seeded from the catalogue instead of adding to it: 3600 seconds there
      // and 5000 here give 5000.
      play_[{p.at("user").get<std::int64_t>(), p.at("game").get<std::string>()}] = t;
    }
    for (const auto& s : j.at("sessions")) {
      SessionRecord r{s.at("id").get<std::int64_t>(), s.at("user").get<std::int64_t>(), s.at("game").get<std::string>(),
                      s.at("release_id").get<std::int64_t>(), s.at("channel").get<std::string>(),
                      s.at("seconds").get<std::int64_t>(), s.at("ended").get<bool>()};
      sessions_[r.id] = r;
    }
    next_session_id_ = j.at("next_session_id").get<std::int64_t>();
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("state file {} is unreadable: {}", path.string(), e.what()));
  }
  return {};
}

// The caller must hold mutex_, so that the containers written out belong to one consistent moment.
// The whole document is rebuilt on each call, and its keys must stay in step with those load reads
// through at, which throws on a missing one.
void ServerState::save_locked() const {
  if (!dir_) return;
  json accounts = json::array();
  for (const auto& r : accounts_) {
    bool created = std::find(created_.begin(), created_.end(), r.account.id) != created_.end();
    // A catalogue account whose password was not changed by a code has nothing to save; the
    // constructor recreates it at the next start.
    if (!created && r.password_hash.empty()) continue;
    accounts.push_back({{"id", r.account.id},
                        {"username", r.account.username},
                        {"display_name", r.account.display_name},
                        {"is_admin", r.account.is_admin},
                        {"games", r.account.games ? json(*r.account.games) : json(nullptr)},
                        {"password_hash", r.password_hash},
                        {"created", created}});
  }
  json play = json::array();
  for (const auto& [key, t] : play_)
    play.push_back({{"user", key.first},
                    {"game", key.second},
                    {"playtime_seconds", t.playtime_seconds},
                    {"last_played_at", t.last_played_at ? json(*t.last_played_at) : json(nullptr)}});
  json sessions = json::array();
  for (const auto& [id, s] : sessions_)
    sessions.push_back({{"id", s.id},
                        {"user", s.user},
                        {"game", s.game},
                        {"release_id", s.release_id},
                        {"channel", s.channel},
                        {"seconds", s.seconds},
                        {"ended", s.ended}});
  json doc{{"accounts", accounts},     {"used_codes", used_codes_}, {"tokens", tokens_},
           {"play", play},             {"sessions", sessions},     {"next_session_id", next_session_id_}};
  std::string text = doc.dump(2) + "\n";

  auto path = *dir_ / "state.json";
  // The text goes to a temporary file in the same folder and is renamed over the real one, so a
  // failed write leaves the previous state file in place.
  auto temp = *dir_ / "state.json.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, text).has_value();
  // Syncing comes before the rename; otherwise a crash could leave the new name pointing at data
  // that never reached the disk.
  if (ok) ok = platform::sync_fd(fd).has_value();
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
  if (!ok || ec) std::cerr << "kel-devserver: cannot write " << path.string() << "\n";
}

// The pointer leads into accounts_ and becomes invalid when an account is appended.
ServerState::AccountRecord* ServerState::find_username_locked(const std::string& username) {
  for (auto& r : accounts_)
    if (r.account.username == username) return &r;
  return nullptr;
}

// The plain token exists only in the returned SignIn. Nothing is saved here, so the caller has to
// run save_locked afterwards.
SignIn ServerState::issue_token_locked(const AccountRecord& record) {
  std::string token = random_token();
  tokens_[token_digest(token)] = record.account.id;
  return SignIn{token, record.account};
}

std::expected<SignIn, ApiFailure> ServerState::login(const std::string& username, const std::string& password) {
  std::lock_guard lock(mutex_);
  AccountRecord* r = find_username_locked(username);
  bool ok = false;
  // A stored hash takes precedence, and the catalogue password is compared only while there is
  // none. An unknown username and a wrong password end in the same answer, so the reply does not
  // tell which it was.
  if (r && !r->password_hash.empty())
    ok = crypto_pwhash_str_verify(r->password_hash.c_str(), password.data(), password.size()) == 0;
  else if (r)
    ok = r->catalogue_password == password;
  if (!ok) return std::unexpected(failure(403, "invalid_credentials", "Wrong username or password."));
  SignIn s = issue_token_locked(*r);
  save_locked();
  return s;
}

// Creates an account or resets a password with a one-time code, then signs the user in. The checks
// that can refuse come before the first change, so a refused call leaves the code unused and can
// be repeated with better input.
std::expected<SignIn, ApiFailure> ServerState::redeem(const std::string& code, const std::string& username,
                                                      const std::string& password, const std::string& display_name) {
  std::lock_guard lock(mutex_);
  const CatalogueCode* entry = nullptr;
  for (const auto& c : catalogue_.codes)
    if (c.code == code) entry = &c;
  if (!entry || used_codes_.contains(code))
    return std::unexpected(failure(404, "invalid_code", "That code is not valid or has been used."));
  if (password.empty()) return std::unexpected(failure(400, "invalid_password", "Choose a password."));
  // A preset name may be left out by the user but not contradicted: with preset ann, an empty
  // username becomes ann and bob is refused.
  if (entry->preset_username && !username.empty() && username != *entry->preset_username)
    return std::unexpected(failure(400, "username_mismatch", "This code is for the account " + *entry->preset_username + "."));
  std::string name = entry->preset_username.value_or(username);
  std::string hash = hash_password(password);
  if (hash.empty()) return std::unexpected(failure(500, "internal", "cannot hash the password"));

  AccountRecord* record = nullptr;
  if (entry->reset) {
    record = find_username_locked(name);
    if (!record) return std::unexpected(failure(404, "invalid_code", "That code is not valid or has been used."));
  } else {
    if (name.empty()) return std::unexpected(failure(400, "invalid_username", "Choose a username."));
    if (find_username_locked(name)) return std::unexpected(failure(409, "username_taken", "That username is taken."));
    std::int64_t id = 1;
    // Takes one more than the highest id, catalogue accounts included: ids 3 and 8 move id from 1
    // to 4 to 9. With no accounts it stays 1.
    for (const auto& r : accounts_) id = std::max(id, r.account.id + 1);
    AccountRecord r;
    r.account = {id, name, display_name.empty() ? name : display_name, false, entry->games};
    accounts_.push_back(std::move(r));
    created_.push_back(id);
    // Taken after push_back, which may move the vector's elements and would invalidate an earlier
    // pointer.
    record = &accounts_.back();
  }
  record->password_hash = hash;
  record->catalogue_password.clear();
  used_codes_.insert(code);
  SignIn s = issue_token_locked(*record);
  save_locked();
  return s;
}

void ServerState::logout(const std::string& token) {
  std::lock_guard lock(mutex_);
  // An unknown token is ignored without an error, and the file is rewritten only when something
  // was erased.
  if (tokens_.erase(token_digest(token))) save_locked();
}

// Returns a copy, so the caller can use the account after the lock is released. A token whose
// account id is not in accounts_ counts as not signed in.
std::optional<Account> ServerState::account_for_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token_digest(token));
  if (it == tokens_.end()) return std::nullopt;
  for (const auto& r : accounts_)
    if (r.account.id == it->second) return r.account;
  return std::nullopt;
}

// Only looks the code up and does not use it up; redeem does that. Unknown and used codes both
// give the default answer, with valid false.
InviteInfo ServerState::invite(const std::string& code) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : catalogue_.codes) {
    if (c.code != code) continue;
    if (used_codes_.contains(code)) break;
    return InviteInfo{true, c.preset_username, c.reset, c.games};
  }
  return InviteInfo{};
}

std::expected<OpenedSession, ApiFailure> ServerState::open_session(std::int64_t user, const std::string& game,
                                                                   std::int64_t release_id, const std::string& channel) {
  std::lock_guard lock(mutex_);
  // The counter is saved along with the session, so ids continue after a restart instead of
  // overwriting older sessions in sessions_.
  SessionRecord r{next_session_id_++, user, game, release_id, channel, 0, false};
  sessions_[r.id] = r;
  save_locked();
  return OpenedSession{r.id, random_token(), now() + kSessionSeconds};
}

// seconds is the time to add since the last report, not a running total: a session at 120 that
// reports 60 goes to 180, and the user's playtime for the game also grows by 60. The final report
// can carry its time and end together.
std::expected<void, ApiFailure> ServerState::report_session(std::int64_t user, std::int64_t session_id,
                                                            std::int64_t seconds, bool end) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // Another user's session gets the same answer as a missing one, so the reply does not reveal
  // that it exists.
  if (it == sessions_.end() || it->second.user != user)
    return std::unexpected(failure(404, "not_found", "no such play session"));
  SessionRecord& s = it->second;
  if (s.ended) return std::unexpected(failure(409, "session_ended", "this play session has ended"));
  if (seconds < 0) return std::unexpected(failure(400, "bad_request", "seconds must not be negative"));
  PlayTotals& t = play_[{user, s.game}];
  std::int64_t session_total = 0, playtime = 0;
  // Both sums go into locals first, so if either would overflow, the session and the playtime keep
  // their old values and stay in step.
  if (__builtin_add_overflow(s.seconds, seconds, &session_total) ||
      __builtin_add_overflow(t.playtime_seconds, seconds, &playtime))
    return std::unexpected(failure(400, "bad_request", "seconds is too large"));
  s.seconds = session_total;
  s.ended = end;
  t.playtime_seconds = playtime;
  t.last_played_at = now();
  save_locked();
  return {};
}

PlayTotals ServerState::play(std::int64_t user, const std::string& game) const {
  std::lock_guard lock(mutex_);
  auto it = play_.find({user, game});
  // A game never played gives zero seconds and no last play time, and find adds no entry for it.
  return it == play_.end() ? PlayTotals{} : it->second;
}

}  // namespace kel::devserver
