// Content objects: GET /content/{plan}/{digest}, resumable with
// "Range: bytes=N-", answered 206 with "Content-Range". No credentials are
// needed; the plan id in the path is the permission, and it expires.

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "kel/base/fd_io.hpp"
#include "kel/base/unique_fd.hpp"
#include "server_core.hpp"

namespace kel::devserver {
namespace {

using httplib::Request;
using httplib::Response;

// An absent last means the range runs to the end of the object.
struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> last;  // inclusive
};

// Takes digits only, so a sign or a space makes the text invalid. Nineteen nines still fit in 64
// bits, so the length limit keeps the sum below from overflowing.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// One range in the form "bytes=N-" or "bytes=N-M"; any other form is ignored,
// as HTTP allows.
std::optional<ByteRange> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_digits(value.substr(0, dash));
  if (!start) return std::nullopt;
  ByteRange r{*start, std::nullopt};
  // "bytes=5-" skips this step and stays open-ended. "bytes=5-2" is refused, and so is
  // "bytes=0-1,4-5", because the comma is not a digit.
  if (dash + 1 < value.size()) {
    r.last = parse_digits(value.substr(dash + 1));
    if (!r.last || *r.last < r.start) return std::nullopt;
  }
  return r;
}

// The state of one answer while httplib pulls its body.
struct BodyPlan {
  ServerCore* core = nullptr;
  UniqueFd fd;
  std::uint64_t file_offset = 0;  // where the body starts in the object
  std::uint64_t file_bytes = 0;   // bytes of the object in the body
  FaultEffects fx;
  bool stalled = false;
  bool trickle_over = false;  // its fault was cleared: the rest goes as usual
};

// httplib calls this again with a growing offset until the announced length is sent; returning
// false breaks the answer off. Offsets of faults count from the start of the body, not of the
// object: after "bytes=100-", a corrupt offset of 5 hits object byte 105.
bool write_body(BodyPlan& plan, std::size_t offset, std::size_t want, httplib::DataSink& sink) {
  std::uint64_t at = offset;
  if (plan.fx.stall_at && !plan.stalled && at >= *plan.fx.stall_at) {
    // Set before the wait so that the stall happens once. The body goes on afterwards, whether the
    // time ran out or the fault was removed.
    plan.stalled = true;
    plan.core->faults.stall(plan.fx.stall_fault, plan.fx.stall_ms);
  }
  if (plan.fx.cut_after && at >= *plan.fx.cut_after) return false;
  // A trickle: one byte after each pause while its fault is set.
  bool one_byte = false;
  if (plan.fx.trickle_ms && !plan.trickle_over) {
    one_byte = plan.core->faults.stall(plan.fx.trickle_fault, *plan.fx.trickle_ms);
    plan.trickle_over = !one_byte;
  }
  std::uint64_t n = std::min<std::uint64_t>(want, one_byte ? 1 : 64 * 1024);
  // Ends this chunk right at the stall point. With a stall at 100000 the chunks are 65536 and
  // 34464 bytes, and the next call stalls. The subtraction cannot wrap, since an offset at or past
  // the stall point has set the flag above.
  if (plan.fx.stall_at && !plan.stalled) n = std::min(n, *plan.fx.stall_at - at);
  if (plan.fx.cut_after) n = std::min(n, *plan.fx.cut_after - at);
  if (at >= plan.file_bytes) {  // the one byte too many
    const char extra = 'X';
    return sink.write(&extra, 1);
  }
  n = std::min(n, plan.file_bytes - at);
  char buf[64 * 1024];
  const ssize_t got =
      retry_on_eintr([&] { return ::pread(plan.fd.get(), buf, n, static_cast<off_t>(plan.file_offset + at)); });
  // The length is already announced, so a read error or a file that ends early can only break the
  // answer off. A short read is fine: the next call goes on from there.
  if (got <= 0) return false;
  auto count = static_cast<std::uint64_t>(got);
  // Just one chunk can contain the offset: 70000 falls in the chunk that starts at 65536, at index
  // 4464.
  if (plan.fx.corrupt_at && *plan.fx.corrupt_at >= at && *plan.fx.corrupt_at < at + count)
    buf[*plan.fx.corrupt_at - at] = static_cast<char>(buf[*plan.fx.corrupt_at - at] ^ 0xff);
  return sink.write(buf, count);
}

void serve_object(ServerCore& core, const Request& req, Response& res) {
  {
    // Logged before any check, so refused requests show up too.
    LoggedRequest e;
    e.method = req.method;
    e.target = req.target.empty() ? req.path : req.target;
    if (req.has_header("Range")) e.range = req.get_header_value("Range");
    if (req.has_header("Authorization"))
      e.authorization = RequestLog::redact_authorization(req.get_header_value("Authorization"));
    if (req.has_header("User-Agent")) e.user_agent = req.get_header_value("User-Agent");
    core.log.add(std::move(e));
  }
  // Ranges are answered here, not by httplib, so that faults can bend them.
  const_cast<Request&>(req).ranges.clear();

  std::int64_t plan_id = 0;
  try {
    // The route lets through any number of digits, so a value too big for 64 bits throws here and
    // is answered like an unknown plan.
    plan_id = std::stoll(req.matches[1]);
  } catch (...) {
    return send_error(res, 404, "not_found", "no such object");
  }
  auto digest = parse_sha256(req.matches[2].str());
  if (!digest) return send_error(res, 404, "not_found", "no such object");
  {
    // The lock covers the lookup alone and is released before the body is streamed. The plan must
    // list the digest; being in the store is not enough.
    std::lock_guard lock(core.plans_mutex);
    auto it = core.plans.find(plan_id);
    if (it == core.plans.end() || !it->second.objects.contains(*digest))
      return send_error(res, 404, "not_found", "no such object");
    if (static_cast<std::int64_t>(std::time(nullptr)) >= it->second.expires_at)
      return send_error(res, 403, "expired", "download link expired");
  }
  const StoredObject* object = core.store->object(*digest);
  if (!object) return send_error(res, 404, "not_found", "no such object");

  // Comes after the permission checks, so a request refused above does not use up a fault's times.
  FaultEffects fx = core.faults.take(req.path, true);
  if (fx.status) return send_error(res, *fx.status, "injected", "injected fault");

  std::uint64_t size = object->stored_size;
  // The end is exclusive. For "bytes=2-5" of 10 bytes, start is 2, end is 6, the body has 4 bytes
  // and the header reads "bytes 2-5/10". A last byte past the object leaves end at its size.
  std::uint64_t start = 0, end = size;
  bool partial = false;
  if (req.has_header("Range") && !fx.ignore_range) {
    if (auto range = parse_range(req.get_header_value("Range"))) {
      if (range->start >= size) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      start = range->start;
      if (range->last && *range->last + 1 < size) end = *range->last + 1;
      partial = true;
    }
  }

  // Shared with the provider below, which runs after this function has returned; the descriptor
  // stays open as long as the provider exists.
  auto plan = std::make_shared<BodyPlan>();
  plan->core = &core;
  plan->fd = UniqueFd(::open(object->file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!plan->fd) return send_error(res, 500, "internal", "cannot open the object");
  plan->file_offset = start;
  plan->file_bytes = end - start;
  plan->fx = fx;

  res.status = partial ? 206 : 200;
  if (partial) res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, size));
  res.set_header("Accept-Ranges", "bytes");
  std::uint64_t length = plan->file_bytes + (fx.extra_byte ? 1 : 0);
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                           [plan](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                             return write_body(*plan, offset, want, sink);
                           });
}

}  // namespace

void add_content_route(httplib::Server& s, ServerCore& core) {
  s.Get(R"(/content/(-?[0-9]+)/([0-9a-f]{64}))",
        [&core](const Request& req, Response& res) { serve_object(core, req, res); });
}

}  // namespace kel::devserver
