/*
 * Checks the address before a handle is taken, then lends one pooled handle to the whole transfer.
 * The handle goes back after an answer and after a failure alike, so later requests can reuse its
 * connections.
 */
#include "kel/http/agent.hpp"

#include "pool.hpp"
#include "transfer.hpp"

namespace kel::http {

Agent::Agent(Settings settings) : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {}

Agent::~Agent() = default;

std::expected<Answer, Failure> Agent::send(const Request& request, BodySink& sink) const {
  auto url = usable_url(request.url, settings_.url_credentials);
  if (!url) return std::unexpected(std::move(url.error()));
  auto handle = pool_->acquire();
  if (!handle) return std::unexpected(Failure{"cannot set up the HTTP transfer"});
  auto answer = detail::run_transfer(*handle, pool_->share, settings_, request, *url, sink);
  pool_->release(std::move(handle));
  return answer;
}

}  // namespace kel::http
