// invite_preview, login, redeem and logout. A sign-in takes effect only once
// session.json holds it; a sign-out tells the server first and then forgets
// the sign-in whatever the server answered.

#include "kel/api/api_client.hpp"
#include "kel/api/invite.hpp"
#include "commands/command_bodies.hpp"
#include "state/session.hpp"

namespace kel::launcher {
namespace {

// The client travels with the user because store_session takes the session's token from it and
// then makes it App's client.
struct SignedIn {
  ApiResult<User> user;
  ApiClient client;
};

// Writes session.json first; App changes only when that write succeeded.
CommandResult store_session(App& app, ApiClient client, const User& user) {
  // The file write and the change of App share one hold of the lock, so no other holder sees the
  // new session on disk with the old user in memory.
  return app.with_state([&](AppState& s) -> CommandResult {
    // The token is copied out here, before the client is moved into App below. A client without a
    // token is saved with an empty one.
    Session session{app.environment().server_url, client.token.value_or(std::string()), user};
    if (auto saved = save_session(session, app.environment().config_dir, app.environment().protection); !saved)
      return std::unexpected(command_error_from_io(saved.error()));
    s.api = std::move(client);
    s.user = user;
    return write_user(user);
  });
}

void finish_sign_in(const AsyncCall& call, SignedIn signed_in) {
  // A refused sign-in ends here, before store_session, so an earlier sign-in stays as it was both
  // on disk and in App.
  if (!signed_in.user) return call.finish(std::unexpected(command_error_from_api(signed_in.user.error())));
  call.finish(store_session(call.app(), std::move(signed_in.client), *signed_in.user));
}

}  // namespace

void invite_preview_command(const AsyncCall& call) {
  // The client and the code are copied before the work goes to the pool, so the request runs
  // without holding the App lock.
  call.blocking([api = api_client_snapshot(call.app()), code = call.args().text("code")] {
    return fetch_invite_preview(api, code);
  },
                [call](ApiResult<InvitePreview> preview) {
                  if (!preview) return call.finish(std::unexpected(command_error_from_api(preview.error())));
                  call.finish(json::to_value(*preview));
                });
}

void login_command(const AsyncCall& call) {
  call.blocking(
      [api = api_client_snapshot(call.app()), username = call.args().text("username"),
       password = call.args().text("password")]() mutable {
        // The request works on the lambda's own copy of the client, hence mutable. App's client is
        // replaced only when store_session has saved the session.
        auto user = api_login(api, username, password);
        return SignedIn{std::move(user), std::move(api)};
      },
      [call](SignedIn signed_in) { finish_sign_in(call, std::move(signed_in)); });
}

void redeem_command(const AsyncCall& call) {
  RedeemRequest request{call.args().text("code"), call.args().text("username"), call.args().text("password"),
                        call.args().text("displayName")};
  call.blocking(
      [api = api_client_snapshot(call.app()), request = std::move(request)]() mutable {
        // As in login_command, the client copy used for the request is handed on, and
        // finish_sign_in treats both ways of signing in alike.
        auto user = api_redeem(api, request);
        return SignedIn{std::move(user), std::move(api)};
      },
      [call](SignedIn signed_in) { finish_sign_in(call, std::move(signed_in)); });
}

void logout_command(const AsyncCall& call) {
  call.blocking(
      [api = api_client_snapshot(call.app())]() mutable {
        (void)api_logout(api);  // whatever the server answers, the sign-out goes on
        // The value carries no meaning: the completion below ignores it and runs the same way
        // after a failed request.
        return true;
      },
      [call](bool) {
        App& app = call.app();
        auto removed = app.with_state([&](AppState& s) {
          // The reverse order of store_session: memory is cleared before the file is written, so a
          // failed write rejects the call but still leaves App signed out.
          set_token(s.api, std::nullopt);
          s.user.reset();
          return save_session(std::nullopt, app.environment().config_dir, app.environment().protection);
        });
        if (!removed) return call.finish(std::unexpected(command_error_from_io(removed.error())));
        call.finish(json::Value(nullptr));
      });
}

}  // namespace kel::launcher
