// game_detail and media: the game page's reads. Media answers are kept in
// App.media_cache, so an image is fetched again only once it has left it.

#include <fmt/format.h>

#include "kel/api/api_client.hpp"
#include "state/base64.hpp"
#include "commands/command_bodies.hpp"
#include "commands/local_state.hpp"

namespace kel::launcher {

std::string media_data_url(const MediaFile& file) {
  return fmt::format("data:{};base64,{}", file.content_type, encode_base64(file.bytes));
}

void game_detail_command(const AsyncCall& call) {
  call.blocking([api = api_client_snapshot(call.app()), id = call.args().text("id")] {
    return fetch_game_detail(api, id);
  },
                [call](ApiResult<GameDetail> detail) {
                  if (!detail) return call.finish(std::unexpected(command_error_from_api(detail.error())));
                  LocalState local = local_state(call.app(), detail->game);
                  call.finish(write_game_detail_view(
                      GameDetailView{std::move(detail->game), std::move(detail->achievements), std::move(local)}));
                });
}

namespace {

// The data URL of `sha`: the one kept in the cache, else the server's file,
// which is then kept.
ApiResult<std::string> media_url(App& app, const std::string& sha) {
  auto cached = app.with_state([&](AppState& s) { return s.media_cache.find(sha); });
  if (cached) return std::move(*cached);
  std::string url;
  {
    auto file = fetch_media(api_client_snapshot(app), sha);
    if (!file) return std::unexpected(std::move(file.error()));
    url = media_data_url(*file);
  }  // the body goes before the cache takes its copy
  app.with_state([&](AppState& s) { s.media_cache.store(sha, url); });
  return url;
}

}  // namespace

void media_command(const AsyncCall& call) {
  // In one of the runtime's media slots, from the cache's look-up until the
  // answer has been taken up: a page full of icons leaves the blocking pool
  // to the other commands, and a page that takes its answers slowly slows
  // the fetches instead of piling up bodies.
  call.runtime().spawn_media([call](AnswerHold hold) {
    auto url = media_url(call.app(), call.args().text("sha"));
    if (!url) return call.finish(std::unexpected(command_error_from_api(url.error())), std::move(hold));
    call.finish(json::Value(std::move(*url)), std::move(hold));
  });
}

}  // namespace kel::launcher
