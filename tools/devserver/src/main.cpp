// kel-devserver --catalogue DIR --port N [--state DIR] [--fault JSON]... [--relay-port N]
//
// Serves the catalogue on 127.0.0.1:N (N = 0 picks a free port) and prints
// one line with its base address, "http://127.0.0.1:PORT", once it answers;
// with a relay a second line, "relay 127.0.0.1:PORT".
// SIGINT and SIGTERM stop it.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "dev_server.hpp"
#include "json_text.hpp"

namespace {

int usage() {
  std::cerr << "usage: kel-devserver --catalogue DIR --port N [--state DIR] [--fault JSON]... [--relay-port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kel::devserver::ServerOptions options;
  bool have_catalogue = false, have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--catalogue") {
      options.catalogue = value;
      have_catalogue = true;
    } else if (arg == "--port") {
      try {
        std::size_t used = 0;
        int port = std::stoi(value, &used);
        if (used != value.size() || port < 0 || port > 65535) return usage();
        options.port = port;
      } catch (...) {
        return usage();
      }
      have_port = true;
    } else if (arg == "--relay-port") {
      try {
        std::size_t used = 0;
        int port = std::stoi(value, &used);
        if (used != value.size() || port < 0 || port > 65535) return usage();
        options.relay_port = port;
      } catch (...) {
        return usage();
      }
    } else if (arg == "--state") {
      options.state = value;
    } else if (arg == "--fault") {
      auto fault = kel::devserver::parse_fault(kel::devserver::parse_json(value));
      if (!fault) {
        std::cerr << "kel-devserver: --fault: " << fault.error() << "\n";
        return 2;
      }
      options.faults.push_back(*fault);
    } else {
      return usage();
    }
  }
  if (!have_catalogue || !have_port) return usage();

  // Signals go to one thread that stops the server; the rest never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = kel::devserver::DevServer::start(options);
  if (!server) {
    std::cerr << "kel-devserver: " << server.error() << "\n";
    return 1;
  }
  // A stop that comes before the listen loop runs would be lost, so the
  // waiter keeps asking until serve() has returned.
  std::atomic<bool> served{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    while (!served) {
      (*server)->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The socket listens already, so the address is usable once printed.
  std::cout << (*server)->base_url() << std::endl;
  if (auto relay = (*server)->relay_addr()) std::cout << "relay " << *relay << std::endl;
  (*server)->serve();
  served = true;
  // serve() also returns when listening fails; wake the waiter then.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
