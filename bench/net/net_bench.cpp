// Relay transport figures, each printed beside its reference from the
// same run:
//   - frames sealed and opened per second on one core, against libsodium's
//     own ChaCha20-Poly1305 on the same payload sizes (the framing's cost);
//   - the whole self-test against the devserver's loopback relay: its
//     duration (the test's own waits put the floor near 4 s when nothing
//     comes back early) and the CPU time of the two "kel-net" threads.
//
//   kel_bench_net [--seconds S] [--runs N]

#include <dirent.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/net/datagram.hpp"
#include "kel/net/sealing.hpp"
#include "kel/nettest/driver.hpp"

using namespace kel;
using namespace kel::net;
using kel::nettest::run_net_self_test;
using Seconds = std::chrono::duration<double>;

namespace {

ConnKey bench_key() {
  std::array<std::uint8_t, 32> k{};
  randombytes_buf(k.data(), k.size());
  return ConnKey(k);
}

// Seal and open of one frame, the way a connection does it.
double frames_per_second(std::size_t size, double seconds) {
  ConnKey key = bench_key();
  FrameCipher sender(key, 0), receiver(key, 1);
  std::vector<std::uint8_t> payload(size, 0x42);
  std::uint64_t seq = 0, n = 0;
  auto end = std::chrono::steady_clock::now() + Seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i, ++n) {
      ++seq;
      Datagram d = write_frame_header(7, true, 0, FrameType::data, seq, size);
      seal_frame(sender, FrameType::data, 7, seq, payload, d);
      auto p = parse_datagram(d);
      auto& r = std::get<ParsedRelayedFromClient>(*p);
      if (!open_sealed(receiver, r.frame_type, r.conn_id, r.seq, r.body)) std::abort();
    }
  }
  return static_cast<double>(n) / seconds;
}

// libsodium alone: encrypt into a fixed buffer, then decrypt.
double sodium_per_second(std::size_t size, double seconds) {
  std::uint8_t key[32], nonce[12] = {}, aad[9] = {};
  randombytes_buf(key, sizeof key);
  std::vector<std::uint8_t> payload(size, 0x42), sealed(size + 16), plain(size);
  std::uint64_t n = 0;
  auto end = std::chrono::steady_clock::now() + Seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i, ++n) {
      nonce[11] = static_cast<std::uint8_t>(n);
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + size, nullptr, payload.data(),
                                                         size, aad, sizeof aad, nullptr, nonce, key);
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, sealed.data(), size,
                                                             sealed.data() + size, aad, sizeof aad, nonce, key) != 0)
        std::abort();
    }
  }
  return static_cast<double>(n) / seconds;
}

// CPU seconds (user + system) of each live thread named "kel-net", by thread id.
std::map<std::string, double> kel_net_threads() {
  std::map<std::string, double> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  long ticks = ::sysconf(_SC_CLK_TCK);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "kel-net") continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    if (v.size() > 12) out[e->d_name] = (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(ticks);
  }
  ::closedir(dir);
  return out;
}

// Samples the engine threads while a run goes on; they end soon after
// their engines, so the last sample of each is what it used.
class ThreadSampler {
 public:
  ThreadSampler() : thread_([this] {
      while (!stop_) {
        for (auto& [tid, cpu] : kel_net_threads()) seen_[tid] = cpu;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  double stop() {
    stop_ = true;
    thread_.join();
    double total = 0;
    for (auto& [tid, cpu] : seen_) total += cpu;
    return total;
  }

 private:
  std::atomic<bool> stop_{false};
  std::map<std::string, double> seen_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (sodium_init() < 0) return 1;

  fmt::print("sealing and opening on one core, {:.1f} s per figure\n", seconds);
  fmt::print("{:>8} {:>14} {:>14} {:>8}\n", "payload", "frames/s", "libsodium/s", "ratio");
  for (std::size_t size : {std::size_t{0}, std::size_t{64}, std::size_t{1100}, kMaxPayload}) {
    double ours = frames_per_second(size, seconds);
    double theirs = sodium_per_second(size, seconds);
    fmt::print("{:>8} {:>14.0f} {:>14.0f} {:>7.2f}x\n", size, ours, theirs, ours / theirs);
  }

  devserver::testing::DevServerOptions options;
  options.relay = true;
  auto server = devserver::testing::DevServerProcess::start(options);
  if (!server) {
    fmt::print(stderr, "devserver: {}\n", server.error());
    return 1;
  }
  ApiClient client = new_api_client(server->base_url(), std::nullopt);
  if (!api_login(client, "tester", "tester")) return 1;
  fmt::print("\nwhole self-test against the loopback relay at {}\n", server->relay_addr());
  constexpr double kWaitFloor = 4.0;  // the test's own waits when nothing returns early
  for (int i = 0; i < runs; ++i) {
    ThreadSampler sampler;
    auto start = std::chrono::steady_clock::now();
    auto report = run_net_self_test(client, [](const std::string&) {});
    double took = Seconds(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the engine threads end
    double cpu = sampler.stop();
    if (!report) {
      fmt::print(stderr, "self-test: {}\n", fmt_api_error(report.error()));
      return 1;
    }
    fmt::print("run {}: {:.2f} s ({:.2f}x of the {:.0f} s floor), kel-net threads {:.3f} s CPU ({:.1f}% of the run), {}\n",
               i + 1, took, took / kWaitFloor, kWaitFloor, cpu, 100.0 * cpu / took, report->ok ? "passed" : "failed");
  }
  return 0;
}
