#pragma once
// Reading addresses with libcurl's own parser, so that what the transport
// decides about an address and what libcurl then does with it never differ:
// its scheme, its origin, and where a redirect leads from it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kel/http/settings.hpp"

namespace kel::http::detail {

// The scheme as libcurl reads it for a request ("https:/host" is https), in
// lower case; empty when the address does not parse.
std::string scheme_of(const std::string& url);
bool is_https(const std::string& url);

// "scheme://host:port", the port always given; empty when it does not parse.
std::string origin_of(const std::string& url);

// The address that a redirect's Location leads to from `from`, resolved as
// libcurl resolves it when it follows one; the parser's complaint when it
// cannot be read.
std::expected<std::string, std::string> resolve_location(const std::string& from, std::string_view location);

// The address a followed redirect is sent to: the user name and password of
// the first address go only to its own origin, as libcurl sends them, and
// none at all when credentials are dropped.
std::string redirect_address(const std::string& first, const std::string& next, UrlCredentials credentials);

// Why a request with a body does not follow a redirect from `url` to `next`:
// the body (a password, say) must not reach a server it was not meant for.
// `method` is that of the request that would be sent to `next`. None: the
// redirect may be followed.
std::optional<std::string> refuse_redirect(std::string_view method, const std::string& url, const std::string& next);

}  // namespace kel::http::detail
