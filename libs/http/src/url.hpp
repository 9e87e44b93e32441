#pragma once
// Reading addresses: the scheme of a request's address and the origin that a
// redirect leads to.

#include <optional>
#include <string>
#include <string_view>

namespace kel::http::detail {

// The scheme as libcurl reads it for a request ("https:/host" is https), in
// lower case; empty when the address does not parse. What the transport
// decides by the scheme and what libcurl then does never differ.
std::string scheme_of(const std::string& url);
bool is_https(const std::string& url);

// Why a request with a body does not follow a redirect to `location`: the
// body (a password, say) must not reach a server it was not meant for.
// Every redirect followed stays in the first origin, so the request's own
// address stands for the current one. None: the redirect may be followed.
std::optional<std::string> refuse_redirect(std::string_view method, const std::string& url, std::string_view location);

}  // namespace kel::http::detail
