#pragma once
// The answer form of the control endpoint's routes: a status and a JSON body.

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace kel::devserver {

inline void reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace kel::devserver
