#pragma once
// Reading addresses: the scheme of a request's address and the origin that a
// redirect leads to.

#include <optional>
#include <string>
#include <string_view>

namespace kel::http::detail {

bool is_https(std::string_view url);

// Why a request with a body does not follow a redirect to `location`: the
// body (a password, say) must not reach a server it was not meant for.
// Every redirect followed stays in the first origin, so the request's own
// address stands for the current one. None: the redirect may be followed.
std::optional<std::string> refuse_redirect(std::string_view method, const std::string& url, std::string_view location);

}  // namespace kel::http::detail
