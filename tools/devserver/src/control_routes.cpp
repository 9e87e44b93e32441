// The control endpoint for tests, under /_control/ on the same loopback
// address. Its requests are neither logged nor touched by faults.
//
//   GET    /_control/log[?since=SEQ]  the request log (entries after SEQ)
//   DELETE /_control/log              empties the log
//   GET    /_control/faults           the fault switches that are set
//   POST   /_control/faults           sets one fault (object) or several (array);
//                                     answers {"ids": [...]}
//   DELETE /_control/faults           clears every fault (and ends stalls)
//   DELETE /_control/faults/{id}      clears one fault
//   POST   /_control/plans/expire     makes every issued object URL expire now

#include "control_reply.hpp"
#include "server_core.hpp"
#include "json_text.hpp"

namespace kel::devserver {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

}  // namespace

void add_control_routes(httplib::Server& s, ServerCore& core) {
  s.Get("/_control/log", [&core](const Request& req, Response& res) {
    std::uint64_t since = 0;
    if (req.has_param("since")) {
      try {
        since = std::stoull(req.get_param_value("since"));
      } catch (...) {
        return reply(res, 400, {{"error", "since must be a number"}});
      }
    }
    reply(res, 200, core.log.since(since));
  });
  s.Delete("/_control/log", [&core](const Request&, Response& res) {
    core.log.clear();
    res.status = 204;
  });
  s.Get("/_control/faults", [&core](const Request&, Response& res) { reply(res, 200, core.faults.list()); });
  s.Post("/_control/faults", [&core](const Request& req, Response& res) {
    auto body = parse_json(req.body);
    if (body.is_discarded()) return reply(res, 400, {{"error", "the body is not JSON"}});
    json list = body.is_array() ? body : json::array({body});
    std::vector<Fault> faults;
    for (const auto& f : list) {
      auto fault = parse_fault(f);
      if (!fault) return reply(res, 400, {{"error", fault.error()}});
      faults.push_back(*fault);
    }
    json ids = json::array();
    for (auto& f : faults) ids.push_back(core.faults.add(f));
    reply(res, 200, {{"ids", ids}});
  });
  s.Delete("/_control/faults", [&core](const Request&, Response& res) {
    core.faults.clear();
    res.status = 204;
  });
  s.Delete(R"(/_control/faults/([0-9]+))", [&core](const Request& req, Response& res) {
    bool removed = core.faults.remove(std::stoll(req.matches[1]));
    res.status = removed ? 204 : 404;
  });
  s.Post("/_control/plans/expire", [&core](const Request&, Response& res) {
    std::lock_guard lock(core.plans_mutex);
    for (auto& [id, grant] : core.plans) grant.expires_at = 0;
    res.status = 204;
  });
}

}  // namespace kel::devserver
