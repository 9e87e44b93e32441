/*
 * Runs one GET for the self-update and turns each way it can end into success or a text for the
 * user. update_get builds the settings, sends the request through a gate in front of the caller's
 * sink, and sorts the outcome in a fixed order: transport error, error status, then how the body
 * ended.
 */
#include "update/update_http.hpp"

#include <fmt/format.h>

#include "kel/http/agent.hpp"

namespace kel::launcher {
namespace {

bool is_error_status(std::uint16_t status) { return status >= 400; }

// The body of an error answer never reaches the sink.
class SuccessOnly final : public http::BodySink {
 public:
  explicit SuccessOnly(UpdateSink& sink) : sink_(sink) {}
  bool open(const http::Head& head) override { return !is_error_status(head.status) && sink_.open(head); }
  bool write(std::string_view bytes) override { return sink_.write(bytes); }

 private:
  // Borrowed: the sink must outlive the gate, which lives only for one update_get call.
  UpdateSink& sink_;
};

}  // namespace

http::Settings update_settings(const UpdateHttpOptions& options) {
  http::Settings settings;
  settings.total_timeout = options.timeout;
  settings.ca_file = options.ca_file;
  settings.proxies = http::proxies_from_environment();
  return settings;
}

std::expected<void, std::string> update_get(std::string_view url, const UpdateHttpOptions& options, UpdateSink& sink,
                                            std::string_view left_https) {
  // An agent of its own: no connection is shared with any other request.
  const http::Agent agent(update_settings(options));
  http::Request request;
  request.url = std::string(url);
  SuccessOnly gate(sink);
  auto answer = agent.send(request, gate);
  if (!answer) {
    if (answer.error().kind == http::Failure::Kind::left_https && !left_https.empty())
      return std::unexpected(std::string(left_https));
    return std::unexpected(std::move(answer.error().text));
  }
  // Tested before the body's end: for a 404 the gate refuses the body without opening the sink, so
  // sink.failure() would be asked about a failure it never had.
  if (is_error_status(answer->head.status)) return std::unexpected(fmt::format("http status: {}", answer->head.status));
  switch (answer->body) {
    case http::BodyEnd::complete:
      return {};
    case http::BodyEnd::declined:
    case http::BodyEnd::stopped:
      return std::unexpected(sink.failure());
    case http::BodyEnd::broken:
      break;
  }
  return std::unexpected(std::move(answer->body_error));
}

}  // namespace kel::launcher
