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

void media_command(const AsyncCall& call) {
  std::string sha = call.args().text("sha");
  auto cached = call.app().with_state([&](AppState& s) { return s.media_cache.find(sha); });
  if (cached) return call.finish(json::Value(std::move(*cached)));
  // On the media pool: a page full of icons leaves the blocking pool to the
  // other commands.
  call.runtime().spawn_media([api = api_client_snapshot(call.app()), sha] { return fetch_media(api, sha); },
                             [call, sha](ApiResult<MediaFile> file) {
                               if (!file) return call.finish(std::unexpected(command_error_from_api(file.error())));
                               std::string url = media_data_url(*file);
                               call.app().with_state([&](AppState& s) { s.media_cache.store(sha, url); });
                               call.finish(json::Value(std::move(url)));
                             });
}

}  // namespace kel::launcher
