// The endpoints under /api/v1/.

#include <ctime>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "plan.hpp"
#include "relay.hpp"
#include "server_core.hpp"
#include "json_text.hpp"

namespace kel::devserver {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Lifetime in seconds of a plan whose request gives no "ttl_seconds": one hour.
constexpr std::int64_t kPlanSeconds = 3600;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Keeps a missing header apart from one sent empty, since get_header_value gives an empty string
// for both.
std::optional<std::string> header(const Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// Called before any fault or handler acts, so refused requests and injected errors leave an entry
// too. The Authorization header and the body go through the log's redaction first; a new field
// that can carry a token or password needs the same step.
void log_request(ServerCore& core, const Request& req) {
  LoggedRequest e;
  e.method = req.method;
  e.target = req.target.empty() ? req.path : req.target;
  e.range = header(req, "Range");
  e.authorization = RequestLog::redact_authorization(header(req, "Authorization"));
  e.user_agent = header(req, "User-Agent");
  e.content_type = header(req, "Content-Type");
  // A POST records its body even when it is empty; another method records one only if bytes were
  // sent.
  if (req.method == "POST" || !req.body.empty()) e.body = RequestLog::redact_body(req.path, req.body);
  core.log.add(std::move(e));
}

// The answer's body, sent one byte after each pause while fault `fault` is
// set, and the rest at once when it is cleared.
void trickle_body(ServerCore& core, Response& res, std::int64_t fault, std::int64_t ms) {
  // An answer without a body, such as the 204 of a logout, has nothing to trickle and goes out as
  // it is.
  if (res.body.empty()) return;
  // The provider runs after the handler has returned, so the text moves to a shared pointer that
  // the callback keeps alive.
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  const std::string type = res.get_header_value("Content-Type");
  // set_content_provider adds a Content-Type of its own and the header table accepts repeats, so
  // the old one is taken out first.
  res.headers.erase("Content-Type");
  // Shared so that copies of the callback see one flag. Once it is set the fault is not asked
  // about again, so the trickle does not resume within this answer.
  auto over = std::make_shared<bool>(false);
  res.set_content_provider(body->size(), type,
                           [&core, body, fault, ms, over](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // The server calls again with the offset moved on by what was
                             // written. With a 5-byte body and the fault cleared during the third
                             // pause, offsets 0 and 1 go out singly and the last call writes the 3
                             // bytes left from offset 2.
                             if (!*over && core.faults.stall(fault, ms)) return sink.write(body->data() + offset, 1);
                             *over = true;
                             return sink.write(body->data() + offset, length);
                           });
}

// Logs the request and lets the fault switches that name its path act first.
httplib::Server::Handler logged(ServerCore& core, httplib::Server::Handler handler) {
  // The returned handler keeps a reference to the core, which must therefore outlive the server it
  // is registered on.
  return [&core, handler = std::move(handler)](const Request& req, Response& res) {
    log_request(core, req);
    FaultEffects fx = core.faults.take(req.path, false);
    if (fx.stall_at) core.faults.stall(fx.stall_fault, fx.stall_ms);
    // An injected status replaces the handler altogether, so the request changes no sessions or
    // plans, and the error is not trickled.
    if (fx.status) return send_error(res, *fx.status, "injected", "injected fault");
    handler(req, res);
    // Has to follow the handler, because it takes over the body the handler has just written.
    if (fx.trickle_ms) trickle_body(core, res, fx.trickle_fault, *fx.trickle_ms);
  };
}

// Gives the account behind the request's bearer token. When there is none the 401 is already
// written, so the caller must return without touching the response. "Bearer " is 7 characters
// long, hence a length above 7 means the token is not empty.
std::optional<Account> signed_in(ServerCore& core, const Request& req, Response& res) {
  std::string value = req.get_header_value("Authorization");
  std::optional<Account> account;
  if (value.starts_with("Bearer ") && value.size() > 7) account = core.state->account_for_token(value.substr(7));
  if (!account) send_error(res, 401, "unauthorized", "sign in again");
  return account;
}

// Follows the same contract as signed_in: an empty result means the 400 has been written. Valid
// JSON that is a list, number or string is refused too, so callers can use find on the result
// straight away.
std::optional<json> json_body(const Request& req, Response& res) {
  auto j = parse_json(req.body);
  if (j.is_discarded() || !j.is_object()) {
    send_error(res, 400, "bad_request", "the request body is not a JSON object");
    return std::nullopt;
  }
  return j;
}

// A string member of a request body; absent gives the empty string.
std::optional<std::string> text_member(const json& j, const char* key, Response& res) {
  auto it = j.find(key);
  if (it == j.end()) return std::string();
  // A JSON null is present but is not a string, so it gets the 400, unlike a key left out.
  if (!it->is_string()) {
    send_error(res, 400, "bad_request", fmt::format("\"{}\" must be a string", key));
    return std::nullopt;
  }
  return it->get<std::string>();
}

void send_failure(Response& res, const ApiFailure& f) { send_error(res, f.status, f.code, f.message); }

// Missing fields go to the state as empty strings, and the state's own failure, if any, supplies
// the status and code of the answer. No token is needed here.
void login(ServerCore& core, const Request& req, Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  auto username = text_member(*body, "username", res);
  if (!username) return;
  auto password = text_member(*body, "password", res);
  if (!password) return;
  auto signed_in = core.state->login(*username, *password);
  if (!signed_in) return send_failure(res, signed_in.error());
  send_record(res, 200, auth_record(*signed_in));
}

void redeem(ServerCore& core, const Request& req, Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  std::optional<std::string> values[4];
  // The order must match the arguments of the redeem call below, which takes the values by
  // position. The loop stops at the first bad member, so one error is written.
  const char* keys[4] = {"code", "username", "password", "display_name"};
  for (int i = 0; i < 4; ++i) {
    values[i] = text_member(*body, keys[i], res);
    if (!values[i]) return;
  }
  auto signed_in = core.state->redeem(*values[0], *values[1], *values[2], *values[3]);
  if (!signed_in) return send_failure(res, signed_in.error());
  send_record(res, 200, auth_record(*signed_in));
}

// Answers 204 whether or not a token was sent, so a client can sign out without first knowing if
// its session still stands.
void logout(ServerCore& core, const Request& req, Response& res) {
  std::string value = req.get_header_value("Authorization");
  if (value.starts_with("Bearer ") && value.size() > 7) core.state->logout(value.substr(7));
  res.status = 204;
}

// Needs no sign-in. The status is 200 for an invalid code as well; the client reads the record's
// valid flag instead.
void invite(ServerCore& core, const Request& req, Response& res) {
  send_record(res, 200, invite_record(core.state->invite(req.matches[1]), core.catalogue));
}

// Games the account may not see are left out silently, and the rest keep the catalogue's order.
void library(ServerCore& core, const Request& req, Response& res) {
  auto account = signed_in(core, req, res);
  if (!account) return;
  Library out;
  for (const auto& g : core.catalogue.games)
    if (core.may_see(*account, g.id)) out.games.push_back(library_game_record(core.game_view(*account, g)));
  send_record(res, 200, out);
}

void game_detail(ServerCore& core, const Request& req, Response& res) {
  auto account = signed_in(core, req, res);
  if (!account) return;
  std::string id = req.matches[1];
  if (!core.may_see(*account, id)) return send_error(res, 404, "not_found", "no such game");
  // The pointer is used unchecked, so this relies on may_see having refused an id that the
  // catalogue does not hold.
  const CatalogueGame& game = *core.catalogue.find_game(id);
  GameDetail detail;
  detail.game = library_game_record(core.game_view(*account, game));
  const CatalogueUser* user = nullptr;
  // Progress comes from the catalogue's user entry, not from the running state. User ids are
  // unique after loading, so one entry at most matches; an account with no entry gets zero
  // progress and no unlock times.
  for (const auto& u : core.catalogue.users)
    if (u.id == account->id) user = &u;
  for (const auto& a : game.achievements) {
    AchievementView v;
    v.entry = &a;
    if (a.icon) v.icon_sha256 = core.media_digest(*a.icon);
    if (user)
      for (const auto& p : user->achievements)
        if (p.game == game.id && p.achievement == a.id) {
          // If the catalogue lists the same achievement twice for a user, the later entry wins.
          v.progress = p.progress;
          v.unlocked_at = p.unlocked_at;
        }
    detail.achievements.push_back(achievement_record(v));
  }
  send_record(res, 200, detail);
}

void media(ServerCore& core, const Request& req, Response& res) {
  auto account = signed_in(core, req, res);
  if (!account) return;
  // The requested name is just a key into the known media files; the path that gets opened comes
  // from the table, not from the request.
  auto it = core.media.find(req.matches[1]);
  if (it == core.media.end()) return send_error(res, 404, "not_found", "no such media file");
  std::ifstream in(it->second.path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail state set without end-of-file, and so ends here
  // rather than as an empty 200.
  if (!in && !in.eof()) return send_error(res, 500, "internal", "cannot read the media file");
  res.status = 200;
  res.set_content(bytes, it->second.content_type.c_str());
}

void plan(ServerCore& core, const Request& req, Response& res) {
  auto account = signed_in(core, req, res);
  if (!account) return;
  std::int64_t release_id = 0;
  // The route lets through digits with an optional minus sign, so what can throw is a number too
  // large for 64 bits, such as 99999999999999999999. It is answered like any other unknown
  // release.
  try {
    release_id = std::stoll(req.matches[1]);
  } catch (...) {
    return send_error(res, 404, "not_found", "no such release");
  }
  std::string platform = req.matches[2];
  const CatalogueRelease* release = core.catalogue.find_release(release_id);
  // An unknown release and one whose game is hidden from the account get the same answer, so the
  // reply does not tell them apart.
  if (!release || !core.may_see(*account, release->game)) return send_error(res, 404, "not_found", "no such release");
  const IndexedBuild* build = core.find_build(release_id, platform);
  if (!build)
    return send_error(res, 404, "no_build", fmt::format("release {} has no build for {}", release->version, platform));

  auto body = json_body(req, res);
  if (!body) return;
  std::vector<HaveEntry> have;
  auto have_it = body->find("have");
  // The list itself is required, but it may be empty, as for a client with no files yet.
  if (have_it == body->end() || !have_it->is_array())
    return send_error(res, 400, "bad_request", "\"have\" must be a list");
  for (const auto& h : *have_it) {
    if (!h.is_object() || !h.contains("path") || !h["path"].is_string() || !h.contains("sha256") ||
        !h["sha256"].is_string())
      return send_error(res, 400, "bad_request", "each entry of \"have\" needs a \"path\" and a \"sha256\"");
    auto digest = parse_sha256(h["sha256"].get<std::string>());
    // One malformed digest refuses the whole request; no plan is made from the entries that did
    // parse.
    if (!digest) return send_error(res, 400, "bad_request", fmt_sha256_error(digest.error()));
    have.push_back(HaveEntry{h["path"].get<std::string>(), *digest});
  }
  std::int64_t ttl = kPlanSeconds;
  if (auto t = body->find("ttl_seconds"); t != body->end()) {
    // The unsigned test turns away negative numbers and fractions, and the bound keeps the value
    // at 4294967295 or less, so adding it to the current time cannot overflow. Zero is accepted.
    if (!t->is_number_unsigned() || t->get<std::uint64_t>() > 0xffffffffu)
      return send_error(res, 400, "bad_request", "\"ttl_seconds\" must be an unsigned 32-bit integer");
    ttl = t->get<std::int64_t>();
  }

  PlanView view;
  view.release_id = release->id;
  view.version = release->version;
  view.build = build;
  view.expires_at = now() + ttl;
  view.items = plan_items(*build, release->blob_encoding, *core.store, have);
  {
    // Taking the id and filling the grant happen under one lock, so concurrent requests get
    // different ids and nobody holding the lock sees a half-filled grant. The grant is in place
    // before the client learns its addresses.
    std::lock_guard lock(core.plans_mutex);
    std::int64_t id = core.next_plan_id++;
    PlanGrant& grant = core.plans[id];
    grant.expires_at = view.expires_at;
    // Records the digests that plan_record will append to the prefix. For plan 12 an address is
    // the base URL, then /content/12/, then the digest.
    for (const auto& item : view.items) grant.objects.insert(item.object().stored_sha256);
    view.url_prefix = fmt::format("{}/content/{}/", core.base_url, id);
  }
  send_record(res, 200, plan_record(view));
}

// The channel a session plays on: the first of the game's channels that
// publishes the release now, else the first the release was published on.
std::string session_channel(const ServerCore& core, const CatalogueGame& game, const CatalogueRelease& release) {
  // The game's own channel order decides. If "stable" and "beta" both publish the release now and
  // "stable" is listed first, the session is on "stable".
  for (const auto& ch : game.channels) {
    const CatalogueRelease* current = core.channel_release(game.id, ch);
    if (current && current->id == release.id) return ch;
  }
  return release.channels.empty() ? std::string() : release.channels.front();
}

// Opens a play session once the game is visible, the release belongs to it and a build exists for
// the platform. The platform serves for that check alone and is not passed on to the session.
void create_session(ServerCore& core, const Request& req, Response& res) {
  auto account = signed_in(core, req, res);
  if (!account) return;
  std::string game_id = req.matches[1];
  if (!core.may_see(*account, game_id)) return send_error(res, 404, "not_found", "no such game");
  auto body = json_body(req, res);
  if (!body) return;
  auto rid = body->find("release_id");
  auto platform = body->find("platform");
  if (rid == body->end() || !rid->is_number_integer() || platform == body->end() || !platform->is_string())
    return send_error(res, 400, "bad_request", "a session needs \"release_id\" and \"platform\"");
  const CatalogueRelease* release = core.catalogue.find_release(rid->get<std::int64_t>());
  if (!release || release->game != game_id) return send_error(res, 404, "not_found", "no such release of this game");
  if (!core.find_build(release->id, platform->get<std::string>()))
    return send_error(res, 404, "no_build", fmt::format("release {} has no build for {}", release->version,
                                                        platform->get<std::string>()));
  // The game lookup cannot fail here: the release names this game, and loading refuses releases of
  // unknown games.
  std::string channel = session_channel(core, *core.catalogue.find_game(game_id), *release);
  auto session = core.state->open_session(account->id, game_id, release->id, channel);
  if (!session) return send_failure(res, session.error());
  send_record(res, 201, GameSession{session->session_id, session->token, session->expires_at, channel});
}

void report_session(ServerCore& core, const Request& req, Response& res) {
  auto account = signed_in(core, req, res);
  if (!account) return;
  std::int64_t id = 0;
  try {
    id = std::stoll(req.matches[1]);
  } catch (...) {
    return send_error(res, 404, "not_found", "no such play session");
  }
  auto body = json_body(req, res);
  if (!body) return;
  auto seconds = body->find("seconds");
  // Only the type is checked here; a negative count goes on to the state as it is.
  if (seconds == body->end() || !seconds->is_number_integer())
    return send_error(res, 400, "bad_request", "a report needs \"seconds\"");
  // Heartbeat and end share this handler, and the last argument is true for an end. The account id
  // goes along with the session id.
  auto done = core.state->report_session(account->id, id, seconds->get<std::int64_t>(), req.matches[2] == "end");
  if (!done) return send_failure(res, done.error());
  res.status = 204;
}

}  // namespace

void add_api_routes(httplib::Server& s, ServerCore& core) {
  // Takes a plain function pointer, which a lambda without captures also converts to, and wraps it
  // so that logging and faults apply to each endpoint.
  auto bind = [&core](void (*fn)(ServerCore&, const Request&, Response&)) {
    return logged(core, [&core, fn](const Request& req, Response& res) { fn(core, req, res); });
  };
  s.Post("/api/v1/auth/login", bind(login));
  s.Post("/api/v1/auth/redeem", bind(redeem));
  s.Post("/api/v1/auth/logout", bind(logout));
  // The pattern accepts an empty code, so that too reaches the invite handler instead of the
  // general 404.
  s.Get(R"(/api/v1/invites/([^/]*))", bind(invite));
  s.Get("/api/v1/library", bind(library));
  s.Get(R"(/api/v1/games/(.+))", bind(game_detail));
  s.Get(R"(/api/v1/media/([^/]+))", bind(media));
  s.Post(R"(/api/v1/releases/(-?[0-9]+)/platforms/([^/]+)/plan)", bind(plan));
  s.Post(R"(/api/v1/games/(.+)/sessions)", bind(create_session));
  s.Post(R"(/api/v1/sessions/(-?[0-9]+)/(heartbeat|end))", bind(report_session));
  s.Get("/api/v1/info", logged(core, [](const Request&, Response& res) {
          res.status = 200;
          res.set_content(R"({"server":"kel-devserver","version":"0.1.0"})", "application/json");
        }));
  s.Post("/api/v1/net/selftest", bind([](ServerCore& c, const Request& req, Response& res) {
           if (!signed_in(c, req, res)) return;
           NetSelfTest answer;
           // Without a relay the answer is still a 200, with an empty list.
           if (c.relay) {
             IssuedTest t = c.relay->issue_test();
             answer.relays.push_back({NetRelay{"local", c.relay->addr()}, t.conn, t.key, t.tickets, t.expires_at});
           }
           send_record(res, 200, answer);
         }));
  // Handlers are tried in the order they were registered and the first match wins, so these
  // catch-alls must stay last. Going through logged puts unknown endpoints in the log too.
  auto not_found = logged(core, [](const Request&, Response& res) { send_error(res, 404, "not_found", "no such endpoint"); });
  s.Get(R"(/api/.*)", not_found);
  s.Post(R"(/api/.*)", not_found);
}

}  // namespace kel::devserver
