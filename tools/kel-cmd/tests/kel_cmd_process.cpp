/*
 * Starts kel-cmd with a pipe on its standard input and another on its standard output, and talks
 * to it in lines of JSON. Lines read from the output are sorted: events go to events_, answers
 * with an integer id to answers_, the rest to rest_, so a caller waiting for one kind of line does
 * not lose the others. finish comes last: it ends the input, reads the output to its end and
 * collects the exit status.
 */
#include "kel_cmd_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kel/base/fd_io.hpp"

extern char** environ;

namespace kel::cmd::testing {
namespace {

// Later settings win: the inherited variables, then the private folders, then options.env, which
// can therefore replace even HOME. Entries are split at the first '=', so a value may contain more
// of them.
std::vector<std::pair<std::string, std::string>> child_environment(const KelCmdOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // No desktop keyring: the token key lives in the private data folder.
  vars.erase("DBUS_SESSION_BUS_ADDRESS");
  vars["HOME"] = (options.home / "home").string();
  vars["XDG_CONFIG_HOME"] = (options.home / "config").string();
  vars["XDG_DATA_HOME"] = (options.home / "data").string();
  vars["XDG_CACHE_HOME"] = (options.home / "cache").string();
  for (const auto& [k, v] : options.env) vars[k] = v;
  return {vars.begin(), vars.end()};
}

}  // namespace

std::expected<KelCmdProcess, std::string> KelCmdProcess::start(const KelCmdOptions& options) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other children. With two drivers at once, the second
  // would otherwise hold the first one's input open, and closing it here would not end it.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  // On success this returns the capacity set, not 0. The kernel may round the request up, so the
  // real size is read back below.
  if (options.output_capacity && ::fcntl(out[0], F_SETPIPE_SZ, *options.output_capacity) < 0) {
    std::string error = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return std::unexpected(std::move(error));
  }
  const int capacity = ::fcntl(out[0], F_GETPIPE_SZ);
  platform::ChildSpec spec;
  spec.program = KEL_CMD_BIN;
  spec.args = {"--server", options.server};
  spec.args.insert(spec.args.end(), options.args.begin(), options.args.end());
  spec.environment = child_environment(options);
  spec.input = platform::ChildStream::to(in[0]);
  spec.output = platform::ChildStream::to(out[1]);
  spec.error = platform::ChildStream::inherited();
  spec.end_with_parent = true;
  // Our copies of the child's ends are closed next, whether it started or not. While out[1] stayed
  // open here, read_line would see no end of output and finish would run into its deadline.
  auto child = platform::ChildProcess::start(spec);
  ::close(in[0]);
  ::close(out[1]);
  if (!child) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected("cannot start kel-cmd: " + child.error().message());
  }
  KelCmdProcess p;
  p.child_.emplace(std::move(*child));
  p.in_fd_ = in[1];
  p.out_fd_ = out[0];
  p.output_capacity_ = capacity;
  return p;
}

// Leaves -1 and no child behind, so that the destructor of the moved-from object closes and kills
// nothing.
KelCmdProcess::KelCmdProcess(KelCmdProcess&& o) noexcept
    : child_(std::exchange(o.child_, std::nullopt)),
      exit_status_(o.exit_status_),
      in_fd_(std::exchange(o.in_fd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      output_capacity_(o.output_capacity_),
      next_id_(o.next_id_),
      buffer_(std::move(o.buffer_)),
      events_(std::move(o.events_)),
      answers_(std::move(o.answers_)),
      rest_(std::move(o.rest_)) {}

// A child not yet reaped is killed, so a test that stops at a failed assertion does not leave it
// running.
KelCmdProcess::~KelCmdProcess() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (child_) {
    child_->signal(SIGKILL);
    child_->wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void KelCmdProcess::write_line(const std::string& line) {
  (void)write_all(in_fd_, line + "\n");
}

// Ids count up from 1 for each process. Lines written raw need ids that these do not reach.
int KelCmdProcess::send(const std::string& name, const Json& args) {
  int id = next_id_++;
  write_line(Json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
  return id;
}

// Gives nothing on timeout, end of output and read error alike. Lines already in the buffer are
// handed out first, even when the deadline has passed.
std::optional<Json> KelCmdProcess::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      Json value = Json::parse(line, nullptr, false);
      // Has neither "event" nor "id", so the callers file it in rest_, where a test can see the
      // text.
      if (value.is_discarded()) return Json{{"unparsable", line}};
      return value;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int rc = retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); });
    if (rc <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = retry_on_eintr([&] { return ::read(out_fd_, chunk, sizeof chunk); });
    if (n <= 0) return std::nullopt;
    // A read may bring several lines or part of one; what follows the first line's end stays for
    // the next call.
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Answers may be fetched in another order than sent: with 1 and 2 sent, answer(2) keeps 1 for
// later. An answer is handed out once; asking for it again waits for a new line.
std::optional<Json> KelCmdProcess::answer(int id, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto it = answers_.find(id); it != answers_.end()) {
      Json found = std::move(it->second);
      answers_.erase(it);
      return found;
    }
    auto line = read_line(deadline);
    if (!line) return std::nullopt;
    if (line->contains("event")) {
      events_.push_back(std::move(*line));
    } else if (line->contains("id") && (*line)["id"].is_number_integer()) {
      int line_id = (*line)["id"].get<int>();
      answers_[line_id] = std::move(*line);
    } else {
      rest_.push_back(std::move(*line));
    }
  }
}

Json KelCmdProcess::call(const std::string& name, const Json& args) {
  auto reply = answer(send(name, args));
  return reply ? *reply : Json{{"timeout", name}};
}

// Events read earlier are tried first and a match stays in events_, so the same condition finds
// the same event again until clear_events.
std::optional<Json> KelCmdProcess::wait_event(const std::function<bool(const Json&)>& match,
                                              std::chrono::seconds timeout) {
  for (const auto& e : events_)
    if (match(e)) return e;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto line = read_line(deadline);
    if (!line) return std::nullopt;
    if (line->contains("event")) {
      events_.push_back(*line);
      if (match(*line)) return line;
    } else if (line->contains("id") && (*line)["id"].is_number_integer()) {
      int line_id = (*line)["id"].get<int>();
      answers_[line_id] = std::move(*line);
    } else {
      rest_.push_back(std::move(*line));
    }
  }
}

std::vector<Json> KelCmdProcess::task_events(const std::string& game) const {
  std::vector<Json> out;
  for (const auto& e : events_)
    if (e["event"] == "task" && e["payload"]["game"] == game) out.push_back(e["payload"]);
  return out;
}

std::vector<Json> KelCmdProcess::events_named(const std::string& name) const {
  std::vector<Json> out;
  for (const auto& e : events_)
    if (e["event"] == name) out.push_back(e["payload"]);
  return out;
}

// Counts what is in the pipe itself, not what read_line has already moved to buffer_.
std::size_t KelCmdProcess::output_waiting() const {
  int bytes = 0;
  if (::ioctl(out_fd_, FIONREAD, &bytes) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

// The first call that finds the exit reaps the child and keeps its status; later calls just return
// true. An end by signal becomes -1.
bool KelCmdProcess::exited() {
  if (!child_) return true;
  auto exit = child_->try_wait();
  if (!exit) return false;
  exit_status_ = exit->signaled ? -1 : exit->value;
  child_.reset();
  return true;
}

void KelCmdProcess::close_input() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

// Reads to the end of output before waiting for the exit, because a child blocked on a full pipe
// could not leave. Events go to both events_ and rest_, but answers read here go to rest_ alone,
// where answer() does not look.
int KelCmdProcess::finish(std::chrono::seconds timeout) {
  close_input();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = read_line(deadline)) {
    if (line->contains("event")) events_.push_back(*line);
    rest_.push_back(std::move(*line));
  }
  // The output can end shortly before the process can be reaped, so the exit is polled for until
  // the same deadline.
  for (;;) {
    if (exited()) return exit_status_;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kel::cmd::testing
