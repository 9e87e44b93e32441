#pragma once
// The keeper of a job in the process-group form: a small process per game
// that is the child subreaper of that game's processes, so that whatever they
// do with sessions and process groups, every orphan among them is handed to
// the keeper, which knows it is the game's. The launcher itself never becomes
// a subreaper, so orphans of its other children (the file opener's, the web
// view's helpers) are never handed to it.
//
// The keeper is this same executable started again: forked, made subreaper,
// the game's first process forked from it and held at a gate, then exec'd
// with the name below, which a constructor of this library recognises before
// main runs. It gets only the dynamic loader's variables of the launcher's
// environment: enough to load as the launcher did. The exec drops the
// launcher's memory image, which a keeper that only forked would pin for the
// game's whole life. It starts through a middle
// process that exits at once, so it is nobody's child here: dropping a job
// while its game runs leaves nothing for the launcher to reap.
//
// The keeper reaps every process handed to it, passes the launcher a pidfd
// of the first process and tells it that process's wait status, kills every
// descendant on request, and exits once its last child has ended; its end of the socket closing is how the
// launcher learns that the job is empty. When the launcher goes away the
// keeper goes on: games outlive the launcher.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

#include "kel/platform/child_process.hpp"

namespace kel::platform::detail {

class KeeperLink {
 public:
  // Starts the keeper and, under it, the first process held at its gate.
  // Fails when the keeper cannot be started.
  static std::expected<KeeperLink, std::error_code> start(const ChildSpec& spec);

  KeeperLink(KeeperLink&& other) noexcept;
  KeeperLink& operator=(KeeperLink&&) = delete;
  KeeperLink(const KeeperLink&) = delete;
  // Ends nothing: the keeper goes on without us.
  ~KeeperLink();

  pid_t first_pid() const { return first_pid_; }

  // Lets the first process go on and waits until its program runs; exec's
  // error when it cannot (the keeper has reaped it and ended by then).
  std::expected<void, std::error_code> resume_first();

  // What the keeper has said so far, without waiting.
  std::optional<ChildExit> first_exit();
  // Waits until the first process has ended; its status only while the
  // keeper could tell it.
  std::optional<ChildExit> wait_first();
  // Without waiting: whether the first process has not ended (a zombie has),
  // asked of the process itself, so also when the keeper has gone.
  bool first_running();
  // False once the keeper has exited, which it does after the job's last process.
  bool keeper_alive();
  // Asks the keeper to kill every process of the job, and kills the first
  // process itself.
  void kill_all();

 private:
  KeeperLink(int fd, int gate_fd, int error_fd) : fd_(fd), gate_fd_(gate_fd), error_fd_(error_fd) {}
  // Reads the keeper's messages; `block`: waits for one (or the end).
  void read_messages(bool block);

  int fd_ = -1;        // our end of the keeper's socket
  int gate_fd_ = -1;   // our end of the first process's gate
  int error_fd_ = -1;  // read end of its exec error pipe
  pid_t first_pid_ = -1;
  int first_pidfd_ = -1;  // the first process, as the keeper passed it
  int start_error_ = 0;  // why the keeper could not start the first process
  std::optional<ChildExit> first_exit_;
};

}  // namespace kel::platform::detail
