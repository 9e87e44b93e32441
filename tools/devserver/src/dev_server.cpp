/*
 * Brings the server up in stages, each using what the earlier ones left in the shared core. The
 * catalogue comes first, then the index of its builds, the object store made from both, the media
 * index and the state. Routes are registered before the port is bound, and the relay starts last.
 * A stage that fails returns its text, and the half-built server is destroyed. After a successful
 * start, one thread blocks in serve() while another may call stop().
 */
#include "dev_server.hpp"

#include <fmt/format.h>

#include "hash_file.hpp"
#include "relay.hpp"
#include "server_core.hpp"

namespace kel::devserver {
namespace {

std::string media_type(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  // The cast matters because tolower is undefined for negative char values. "Logo.PNG" gives
  // image/png.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

// Maps each file's SHA-256 in hex to its path and type, so files with equal content share one
// entry and the one visited last wins. A catalogue without a media folder is fine.
std::expected<void, std::string> index_media(ServerCore& core) {
  auto dir = core.catalogue.root / "media";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return {};
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto digest = hash_file(it->path());
    if (!digest) return std::unexpected(fmt::format("cannot read {}", it->path().string()));
    core.media[digest->sha256.hex()] = MediaFile{it->path().lexically_normal(), media_type(it->path())};
  }
  // An error while walking the folder ends the loop instead of throwing, so it has to be checked
  // here.
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", dir.string(), ec.message()));
  return {};
}

}  // namespace

// The route handlers hold references to core. Members are destroyed in reverse order, so http goes
// first and core must stay declared above it.
struct DevServer::Impl {
  ServerCore core;
  httplib::Server http;
};

DevServer::DevServer() : impl_(std::make_unique<Impl>()) {}
DevServer::~DevServer() = default;

std::filesystem::path cache_folder(const ServerOptions& options) {
  if (options.state) return *options.state / "cache";
  return options.catalogue / ".cache";
}

std::expected<std::unique_ptr<DevServer>, std::string> DevServer::start(const ServerOptions& options) {
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<DevServer> server(new DevServer());
  ServerCore& core = server->impl_->core;

  auto catalogue = load_catalogue(options.catalogue);
  if (!catalogue) return std::unexpected(catalogue.error());
  core.catalogue = std::move(*catalogue);
  for (const auto& release : core.catalogue.releases) {
    for (const auto& build : release.builds) {
      auto indexed = index_build(release, build);
      if (!indexed) return std::unexpected(indexed.error());
      core.builds.push_back(std::move(*indexed));
    }
  }
  auto store = ObjectStore::build(core.catalogue, core.builds, cache_folder(options));
  if (!store) return std::unexpected(store.error());
  core.store = std::move(*store);
  if (auto media = index_media(core); !media) return std::unexpected(media.error());
  auto state = ServerState::open(core.catalogue, options.state);
  if (!state) return std::unexpected(state.error());
  core.state = std::move(*state);
  // Added before the port is bound, so even the first request meets them.
  for (const auto& f : options.faults) core.faults.add(f);

  httplib::Server& http = server->impl_->http;
  // Stalled answers hold a worker each; keep enough for parallel downloads.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  http.set_payload_max_length(64u << 20);
  // Small answers would otherwise wait about 40 ms each on Nagle's algorithm,
  // and a client downloading thousands of objects keeps its connections.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(100000);
  add_control_routes(http, core);
  add_relay_control_routes(http, core);
  add_content_route(http, core);
  add_api_routes(http, core);

  int port = options.port;
  if (port == 0) {
    port = http.bind_to_any_port("127.0.0.1");
    if (port < 0) return std::unexpected(std::string("cannot bind 127.0.0.1 to a free port"));
  } else if (!http.bind_to_port("127.0.0.1", port)) {
    return std::unexpected(fmt::format("cannot bind 127.0.0.1:{}", port));
  }
  // Set only now because with port 0 the real number is known after binding.
  core.base_url = fmt::format("http://127.0.0.1:{}", port);
  if (options.relay_port) {
    auto relay = UdpRelay::start(*options.relay_port);
    if (!relay) return std::unexpected(relay.error());
    core.relay = std::move(*relay);
  }
  return server;
}

const std::string& DevServer::base_url() const { return impl_->core.base_url; }

std::optional<std::string> DevServer::relay_addr() const {
  if (!impl_->core.relay) return std::nullopt;
  return impl_->core.relay->addr();
}

void DevServer::serve() { impl_->http.listen_after_bind(); }

void DevServer::stop() {
  // Must come before the stop: httplib joins its workers, and one held in an endless stall would
  // keep serve() from returning.
  impl_->core.faults.shutdown();
  impl_->http.stop();
  if (impl_->core.relay) impl_->core.relay->stop();
}

}  // namespace kel::devserver
