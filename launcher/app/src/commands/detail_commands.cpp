// game_detail and media: the game page's reads. Media answers are kept in
// App.media_cache, so an image is fetched again only once it has left it;
// a hash is fetched once at a time, however many call for it meanwhile.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kel/api/api_client.hpp"
#include "state/base64.hpp"
#include "commands/command_bodies.hpp"
#include "commands/local_state.hpp"
#include "commands/media_fetches.hpp"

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

// The rejection of a call whose page is gone: nothing shows it.
CommandError reader_gone_error() { return CommandError{"cancelled", "the page that asked for it is gone"}; }

void answer_media(const AsyncCall& call);

// A call whose answer is in memory: in one of the slots for such answers,
// which wait only for the reader. One that has left the cache meanwhile
// starts over.
void answer_from_cache(const AsyncCall& call) {
  call.runtime().spawn_media_answer([call](AnswerHold hold) {
    if (call.reader_gone()) return call.finish(std::unexpected(reader_gone_error()));
    const std::string& sha = call.args().text("sha");
    auto url = call.app().with_state([&](AppState& s) { return s.media_cache.find(sha); });
    if (!url) {
      hold.reset();
      return answer_media(call);
    }
    call.finish(json::Value(std::move(*url)), std::move(hold));
  });
}

// A call that waited for another's fetch, answered with its data URL.
void answer_with_fetched(const AsyncCall& call, std::shared_ptr<const std::string> url) {
  if (call.reader_gone()) return call.finish(std::unexpected(reader_gone_error()));
  call.runtime().spawn_media_answer([call, url = std::move(url)](AnswerHold hold) {
    if (call.reader_gone()) return call.finish(std::unexpected(reader_gone_error()));
    call.finish(json::Value(*url), std::move(hold));
  });
}

// The entry of one fetch in App's table, ended however its work ends: a
// work that throws, or that is dropped before it runs (no thread for it),
// lets its calls go, and each answers that it ended without an answer,
// rather than keeping them and every later caller of the hash waiting.
class FetchEntry {
 public:
  FetchEntry(App& app, std::string sha) : app_(app), sha_(std::move(sha)) {}
  FetchEntry(const FetchEntry&) = delete;
  FetchEntry& operator=(const FetchEntry&) = delete;
  ~FetchEntry() {
    if (!ended_) end();  // the calls go here, outside the lock
  }

  App& app() const { return app_; }
  const std::string& sha() const { return sha_; }

  // Before the fetch: the calls whose reader is gone are taken out; none
  // left ends the entry.
  MediaFetches::Unwanted drop_unwanted() {
    auto unwanted = app_.with_state([&](AppState& s) { return media_fetches(s).drop_unwanted(sha_); });
    ended_ = !unwanted.wanted;
    return unwanted;
  }
  std::vector<AsyncCall> end() {
    ended_ = true;
    return app_.with_state([&](AppState& s) { return media_fetches(s).end(sha_); });
  }
  // The fetched data URL goes into the cache as the entry ends, so that a
  // call finds the hash cached or being fetched, never between the two.
  std::vector<AsyncCall> end_with(const std::string& url) {
    ended_ = true;
    return app_.with_state([&](AppState& s) {
      s.media_cache.store(sha_, url);
      return media_fetches(s).end(sha_);
    });
  }

 private:
  App& app_;
  std::string sha_;
  bool ended_ = false;
};

// The fetch of a hash, in a media slot: made for the calls still wanted when
// its turn comes, and answering every call that joined it meanwhile.
void fetch_media_for(FetchEntry& entry, AnswerHold hold) {
  auto unwanted = entry.drop_unwanted();
  for (const AsyncCall& gone : unwanted.gone) gone.finish(std::unexpected(reader_gone_error()));
  if (!unwanted.wanted) return;

  std::shared_ptr<std::string> url;
  {
    auto file = fetch_media(api_client_snapshot(entry.app()), entry.sha());
    if (!file) {
      const CommandError error = command_error_from_api(file.error());
      for (const AsyncCall& call : entry.end()) call.finish(std::unexpected(error));
      return;
    }
    url = std::make_shared<std::string>(media_data_url(*file));
  }  // the body goes before the cache takes its copy
  const std::vector<AsyncCall> calls = entry.end_with(*url);
  // The first call still wanted gets the answer in hand, with the fetch's
  // slot; the others wait for the reader in slots of their own.
  auto first = std::find_if(calls.begin(), calls.end(), [](const AsyncCall& c) { return !c.reader_gone(); });
  for (auto it = calls.begin(); it != first; ++it) it->finish(std::unexpected(reader_gone_error()));
  if (first == calls.end()) return;
  const bool others = first + 1 != calls.end();
  json::Value answer = others ? json::Value(*url) : json::Value(std::move(*url));
  first->finish(std::move(answer), std::move(hold));
  for (auto it = first + 1; it != calls.end(); ++it) answer_with_fetched(*it, url);
}

// Answers from the cache, else waits for the fetch of the hash under way,
// else starts that fetch.
void answer_media(const AsyncCall& call) {
  const std::string& sha = call.args().text("sha");
  enum class Way { cached, waiting, fetching };
  const Way way = call.app().with_state([&](AppState& s) {
    if (s.media_cache.contains(sha)) return Way::cached;
    return media_fetches(s).join(sha, call) ? Way::fetching : Way::waiting;
  });
  switch (way) {
    case Way::cached:
      return answer_from_cache(call);
    case Way::waiting:
      return;
    case Way::fetching:
      // In one of the runtime's media slots, from the fetch until the answer
      // has been taken up: a page full of icons leaves the blocking pool to
      // the other commands, and a page that takes its answers slowly slows
      // the fetches instead of piling up bodies.
      call.runtime().spawn_media([entry = std::make_shared<FetchEntry>(call.app(), sha)](AnswerHold hold) {
        fetch_media_for(*entry, std::move(hold));
      });
      return;
  }
}

}  // namespace

void media_command(const AsyncCall& call) {
  // A page loaded anew asks again for what it shows: the calls of the one
  // before are answered without a fetch.
  if (call.reader_gone()) return call.finish(std::unexpected(reader_gone_error()));
  answer_media(call);
}

}  // namespace kel::launcher
