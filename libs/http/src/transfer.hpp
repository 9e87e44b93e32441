#pragma once
// One request on one transfer handle, driven to its end.

#include <curl/curl.h>

#include <expected>
#include <string>

#include "kel/http/answer.hpp"
#include "kel/http/settings.hpp"
#include "pool.hpp"

namespace kel::http::detail {

// `url` is the request's address as usable_url made it.
std::expected<Answer, Failure> run_transfer(Handle& handle, CURLSH* share, const Settings& settings,
                                            const Request& request, const std::string& url, BodySink& sink);

}  // namespace kel::http::detail
