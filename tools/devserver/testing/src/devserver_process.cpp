/*
 * Runs the server as a child process, learns its port from the first line it prints, and then
 * steers it with HTTP requests under /_control. start() hands back an object that owns the child,
 * and stop(), the destructor and move assignment all end the child by the same path. The control
 * helpers each open a client of their own on the stored port and pass the answer through
 * checked(), which turns a transport failure or an unexpected status into an error text. They need
 * a running server, so calls after stop() have nothing to talk to.
 */
#include "kel/devserver/testing/devserver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "kel/base/fd_io.hpp"

namespace kel::devserver::testing {
namespace {

// Building patches under the sanitizers can take a while on a cold cache.
constexpr int kStartTimeoutMs = 120000;

// Reads one byte at a time so that nothing beyond the newline is taken from the pipe; the relay
// line is read by a second call. The timeout starts anew for each byte, so it limits silence and
// not the total time.
std::expected<std::string, std::string> read_line(int fd, platform::ChildProcess& child) {
  std::string line;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int rc = retry_on_eintr([&] { return ::poll(&p, 1, kStartTimeoutMs); });
    if (rc == 0) return std::unexpected(std::string("kel-devserver printed no address in time"));
    char c;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, &c, 1); });
    // End of file means that the server's end of the pipe is closed, which is taken as its exit.
    // An exit code of 1 gives "status 1"; a signal or a failed wait gives -1.
    if (n <= 0) {
      auto exit = child.wait();
      return std::unexpected(fmt::format("kel-devserver ended before it was ready (status {})",
                                         exit && !exit->signaled ? exit->value : -1));
    }
    if (c == '\n') return line;
    line += c;
  }
}

// The status must match exactly: a 200 where 204 is wanted counts as an error. The answer's body
// goes into the error text.
std::expected<httplib::Result, std::string> checked(httplib::Result r, int want) {
  if (!r) return std::unexpected(fmt::format("control request failed: {}", httplib::to_string(r.error())));
  if (r->status != want) return std::unexpected(fmt::format("control request answered {}: {}", r->status, r->body));
  return r;
}

}  // namespace

std::expected<DevServerProcess, std::string> DevServerProcess::start(const DevServerOptions& options) {
  // Port 0 lets the system pick a free port, which the server then prints. The first element is
  // the program itself and is left out when the spec is filled below.
  std::vector<std::string> args{options.binary, "--catalogue", options.catalogue.string(), "--port", "0"};
  if (options.state) {
    args.push_back("--state");
    args.push_back(options.state->string());
  }
  if (options.relay) {
    args.push_back("--relay-port");
    args.push_back("0");
  }
  // Each fault travels as one JSON argument, so it is in force before the server answers anything.
  for (const auto& f : options.faults) {
    args.push_back("--fault");
    args.push_back(f.dump());
  }
  int pipe_fds[2];
  // Close-on-exec keeps other child processes from inheriting the pipe. A stray copy of the write
  // end would keep read_line from seeing the end of file when the server dies.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  platform::ChildSpec spec;
  spec.program = options.binary;
  spec.args.assign(args.begin() + 1, args.end());
  spec.input = platform::ChildStream::inherited();
  spec.output = platform::ChildStream::to(pipe_fds[1]);
  spec.error = platform::ChildStream::inherited();
  // The server must not outlive a test that crashed.
  spec.end_with_parent = true;
  // Our copy of the write end is closed right after this, whether or not the start worked, because
  // read_line could otherwise never see the end of file.
  auto child = platform::ChildProcess::start(spec);
  ::close(pipe_fds[1]);
  if (!child) {
    ::close(pipe_fds[0]);
    return std::unexpected("cannot start kel-devserver: " + child.error().message());
  }
  DevServerProcess process;
  // From here on the object owns the server, so an early return below stops it through the
  // destructor.
  process.child_.emplace(std::move(*child));
  auto line = read_line(pipe_fds[0], *process.child_);
  // Starts out holding an empty string, not an error, so the check below passes when no relay was
  // asked for.
  std::expected<std::string, std::string> relay_line;
  if (line && options.relay) relay_line = read_line(pipe_fds[0], *process.child_);
  ::close(pipe_fds[0]);
  if (!line || !relay_line) {
    // read_line may already have waited for this child. With child_ empty, the destructor's stop()
    // returns -1 and neither signals nor reports it again.
    process.child_.reset();
    return std::unexpected(!line ? line.error() : relay_line.error());
  }
  if (options.relay) {
    if (!relay_line->starts_with("relay 127.0.0.1:"))
      return std::unexpected("kel-devserver printed an unexpected relay line: " + *relay_line);
    process.relay_addr_ = relay_line->substr(6);
  }
  auto colon = line->rfind(':');
  if (!line->starts_with("http://127.0.0.1:") || colon == std::string::npos)
    return std::unexpected("kel-devserver printed an unexpected line: " + *line);
  process.port_ = std::stoi(line->substr(colon + 1));
  process.base_url_ = *line;
  return process;
}

// A moved-from optional still holds a value, so child_ is emptied explicitly. Otherwise the
// destructor of the moved-from object would try to stop a child it no longer owns.
DevServerProcess::DevServerProcess(DevServerProcess&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      port_(other.port_),
      base_url_(std::move(other.base_url_)),
      relay_addr_(std::move(other.relay_addr_)) {}

// The server held so far is stopped before the new one is taken over. The check for
// self-assignment keeps the object from stopping its own server.
DevServerProcess& DevServerProcess::operator=(DevServerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    child_ = std::exchange(other.child_, std::nullopt);
    port_ = other.port_;
    base_url_ = std::move(other.base_url_);
    relay_addr_ = std::move(other.relay_addr_);
  }
  return *this;
}

DevServerProcess::~DevServerProcess() {
  int status = stop();
  // A sanitizer report in the server shows up only here.
  if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    std::fprintf(stderr, "kel-devserver ended with status %d\n", status);
}

// Rebuilds a wait status from the child's exit record so that WIFEXITED and WEXITSTATUS work on
// it: exit code 3 gives 768, and an end by signal 15 gives 15. The child is dropped before
// returning, so a second call answers -1.
int DevServerProcess::stop() {
  if (!child_) return -1;
  child_->signal(SIGTERM);
  auto exit = child_->wait();
  child_.reset();
  if (!exit) return -1;
  return exit->signaled ? W_EXITCODE(0, exit->value) : W_EXITCODE(exit->value, 0);
}

std::expected<std::int64_t, std::string> DevServerProcess::add_fault(const nlohmann::json& fault) {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Post("/_control/faults", fault.dump(), "application/json"), 200);
  if (!r) return std::unexpected(r.error());
  // Parsing without exceptions yields a discarded value for bad JSON, which the is_object check
  // then turns away.
  auto body = nlohmann::json::parse((*r)->body, nullptr, false);
  if (!body.is_object() || !body.contains("ids") || body["ids"].empty())
    return std::unexpected("unexpected control answer: " + (*r)->body);
  // Only the first id is returned, even if the answer lists more.
  return body["ids"][0].get<std::int64_t>();
}

std::expected<void, std::string> DevServerProcess::clear_faults() {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Delete("/_control/faults"), 204);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> DevServerProcess::remove_fault(std::int64_t id) {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Delete(fmt::format("/_control/faults/{}", id)), 204);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<nlohmann::json, std::string> DevServerProcess::request_log(std::uint64_t since) {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Get(fmt::format("/_control/log?since={}", since)), 200);
  if (!r) return std::unexpected(r.error());
  auto body = nlohmann::json::parse((*r)->body, nullptr, false);
  if (!body.is_array()) return std::unexpected("unexpected control answer: " + (*r)->body);
  return body;
}

std::expected<void, std::string> DevServerProcess::clear_log() {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Delete("/_control/log"), 204);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> DevServerProcess::expire_plans() {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Post("/_control/plans/expire"), 204);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Wants 200, unlike the other calls that change state, which want 204. The body is used only in an
// error text.
std::expected<void, std::string> DevServerProcess::set_relay(const nlohmann::json& switches) {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Post("/_control/relay", switches.dump(), "application/json"), 200);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> DevServerProcess::forget_relay_registrations() {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Post("/_control/relay/forget"), 204);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns the parsed body whatever its JSON type. If it was not JSON, the value is a discarded
// one, which is_discarded() tells.
std::expected<nlohmann::json, std::string> DevServerProcess::relay_status() {
  httplib::Client cli("127.0.0.1", port_);
  auto r = checked(cli.Get("/_control/relay"), 200);
  if (!r) return std::unexpected(r.error());
  return nlohmann::json::parse((*r)->body, nullptr, false);
}

}  // namespace kel::devserver::testing
