#pragma once
// Everything the routes share: the catalogue and its indexed builds, the
// object store, the changing state, the issued plans, the fault switches and
// the request log.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <httplib.h>

#include "answers.hpp"
#include "catalogue.hpp"
#include "faults.hpp"
#include "object_store.hpp"
#include "release_index.hpp"
#include "request_log.hpp"
#include "server_state.hpp"

namespace kel::devserver {

class UdpRelay;

struct MediaFile {
  std::filesystem::path path;
  std::string content_type;
};

struct PlanGrant {
  std::int64_t expires_at = 0;
  std::unordered_set<Sha256> objects;
};

struct ServerCore {
  Catalogue catalogue;
  std::vector<IndexedBuild> builds;
  std::optional<ObjectStore> store;
  std::unique_ptr<ServerState> state;
  std::unordered_map<std::string, MediaFile> media;  // digest text -> file
  FaultSwitches faults;
  RequestLog log;
  std::string base_url;
  std::shared_ptr<UdpRelay> relay;  // with --relay-port only

  std::mutex plans_mutex;
  std::map<std::int64_t, PlanGrant> plans;
  std::int64_t next_plan_id = 1;

  const IndexedBuild* find_build(std::int64_t release_id, std::string_view platform) const;
  std::vector<const IndexedBuild*> builds_of(std::int64_t release_id) const;
  // The release a channel of a game publishes now: the newest one on it.
  const CatalogueRelease* channel_release(const std::string& game, const std::string& channel) const;
  bool may_see(const Account& account, const std::string& game) const;
  GameView game_view(const Account& account, const CatalogueGame& game) const;
  std::optional<std::string> media_digest(const std::string& file_name) const;
};

// Answers with an error body.
void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message);

void add_api_routes(httplib::Server& server, ServerCore& core);
void add_content_route(httplib::Server& server, ServerCore& core);
// The control endpoint for tests, under /_control/ on the same loopback
// address; its requests are neither logged nor touched by faults:
//   GET    /_control/log[?since=SEQ]  the request log (entries after SEQ)
//   DELETE /_control/log              empties the log
//   GET    /_control/faults           the fault switches that are set
//   POST   /_control/faults           sets one fault (object) or several (array)
//   DELETE /_control/faults[/{id}]    clears every fault (ending stalls), or one (ending its own)
//   POST   /_control/plans/expire     makes every issued object URL expire now
// Fault kinds and fields are in faults.hpp.
void add_control_routes(httplib::Server& server, ServerCore& core);
// The relay switches under /_control/relay (relay_routes.cpp).
void add_relay_control_routes(httplib::Server& server, ServerCore& core);

}  // namespace kel::devserver
