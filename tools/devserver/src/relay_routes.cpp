// The relay's switches on the control endpoint:
//
//   GET    /_control/relay         switches, registrations and forward counts
//   POST   /_control/relay         replaces the switches (see relay.hpp)
//   DELETE /_control/relay         back to a relay that forwards everything
//   POST   /_control/relay/forget  drops every registration (each side gets a drop notice)
//
// Without a relay (no --relay-port) these answer 404.

#include "relay.hpp"
#include "control_reply.hpp"
#include "server_core.hpp"
#include "json_text.hpp"

namespace kel::devserver {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

bool have_relay(const ServerCore& core, Response& res) {
  if (core.relay) return true;
  reply(res, 404, {{"error", "the devserver runs without a relay (--relay-port)"}});
  return false;
}

}  // namespace

void add_relay_control_routes(httplib::Server& s, ServerCore& core) {
  s.Get("/_control/relay", [&core](const Request&, Response& res) {
    if (have_relay(core, res)) reply(res, 200, core.relay->status());
  });
  s.Post("/_control/relay", [&core](const Request& req, Response& res) {
    if (!have_relay(core, res)) return;
    auto switches = parse_relay_switches(parse_json(req.body));
    if (!switches) return reply(res, 400, {{"error", switches.error()}});
    core.relay->set_switches(*switches);
    reply(res, 200, relay_switches_json(*switches));
  });
  s.Delete("/_control/relay", [&core](const Request&, Response& res) {
    if (!have_relay(core, res)) return;
    core.relay->set_switches({});
    res.status = 204;
  });
  s.Post("/_control/relay/forget", [&core](const Request&, Response& res) {
    if (!have_relay(core, res)) return;
    core.relay->forget_registrations();
    res.status = 204;
  });
}

}  // namespace kel::devserver
