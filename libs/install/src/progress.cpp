#include "kel/install/progress.hpp"

#include "kel/base/overload.hpp"

namespace kel::install {

const char* Progress::stage_name() const {
  static constexpr const char* names[] = {"planning", "verifying", "downloading", "applying", "committing", "done"};
  return names[stage.index()];
}

json::Value Progress::to_json() const {
  json::Value out = json::Value::object();
  out["stage"] = stage_name();
  std::visit(Overload{
                 [](const Planning&) {},
                 [&](const Verifying& v) {
                   out["done"] = v.done;
                   out["total"] = v.total;
                 },
                 [&](const Downloading& d) {
                   out["done"] = d.done;
                   out["total"] = d.total;
                   out["files_done"] = d.files_done;
                   out["files_total"] = d.files_total;
                 },
                 [&](const Applying& a) {
                   out["done"] = a.done;
                   out["total"] = a.total;
                 },
                 [](const Committing&) {},
                 [&](const Done& d) { out["version"] = d.version; },
             },
             stage);
  return out;
}

}  // namespace kel::install
