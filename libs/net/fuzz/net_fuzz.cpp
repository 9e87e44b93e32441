// Mutation fuzzing of the datagram parser, the address record reader and
// frame opening, with every parsed datagram also handed to a connection.
//
//   kel_net_fuzz --loop SECONDS [SEED]   mutate built-in seeds for that long; the seed
//                                        is printed first so that a failure can be replayed
//                                        (without one it is random)
//   kel_net_fuzz --runs COUNT SEED...    exactly COUNT inputs from each seed (what ctest runs)
//   kel_net_fuzz --write-seeds DIR       write the built-in seeds as input files for afl-fuzz
//   kel_net_fuzz FILE...                 run each file once (afl-fuzz with @@, or a replay)
//
// With AFL++ (not part of the default build):
//   CXX=afl-g++ cmake -S . -B build/afl -G Ninja && cmake --build build/afl --target kel_net_fuzz
//   build/afl/libs/net/kel_net_fuzz --write-seeds seeds
//   afl-fuzz -i seeds -o findings -- build/afl/libs/net/kel_net_fuzz @@
//
// A file's first byte picks the target (0 parse_datagram and a connection,
// 1 read_addr_record, 2 open_sealed); the rest is the input. Any crash or
// sanitizer report is a failure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "kel/net/conn.hpp"
#include "kel/net/datagram.hpp"
#include "kel/net/sealing.hpp"
#include "kel/testing/fuzz_modes.hpp"

using namespace kel::net;

namespace {

enum Target : unsigned char { kParse = 0, kAddr = 1, kOpen = 2, kTargets = 3 };

constexpr std::uint64_t kConnId = 0x0102030405060708;
const SocketAddr kRelay = SocketAddr::v4({127, 0, 0, 1}, 7777);

ConnKey fuzz_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return ConnKey(k);
}

const FrameCipher& sender() {
  static const FrameCipher c(fuzz_key(), 1);
  return c;
}
const FrameCipher& receiver() {
  static const FrameCipher c(fuzz_key(), 0);
  return c;
}

Datagram sealed_frame(bool relayed, FrameType type, std::uint64_t seq, const Datagram& payload) {
  Datagram d = write_frame_header(kConnId, relayed, 1, type, seq, payload.size());
  seal_frame(sender(), type, kConnId, seq, payload, d);
  if (relayed) d[1] = msg::kRelayedToClient;
  return d;
}

void run_one(Target target, const Datagram& input) {
  switch (target) {
    case kParse: {
      auto parsed = parse_datagram(input);
      if (!parsed) return;
      ConnConfig config;
      config.relay = RelayConfig{kRelay, {'t'}, false};
      config.conn_id = kConnId;
      config.key = fuzz_key();
      Conn conn(Instant{}, config);
      conn.tick(Instant{});
      // From the relay and from a stranger, then a tick over whatever it changed.
      (void)conn.handle_datagram(Instant{} + std::chrono::milliseconds(1), kRelay, *parsed);
      (void)conn.handle_datagram(Instant{} + std::chrono::milliseconds(2), SocketAddr::v4({127, 0, 0, 2}, 1), *parsed);
      conn.tick(Instant{} + std::chrono::milliseconds(3));
      (void)conn.send_data(Instant{} + std::chrono::milliseconds(4), input);
      conn.close(Instant{} + std::chrono::milliseconds(5));
      return;
    }
    case kAddr: (void)read_addr_record(input); return;
    default: {
      if (input.size() < 9) return;
      auto type = static_cast<FrameType>(16 + input[0] % 4);
      std::uint64_t seq = get_u64(input.data() + 1);
      (void)open_sealed(receiver(), type, kConnId, seq, ByteView(input).subspan(9));
      return;
    }
  }
}

struct Fuzzer {
  std::mt19937_64 rng;
  std::vector<std::pair<Target, Datagram>> seeds;

  explicit Fuzzer(std::uint64_t seed) : rng(seed) {
    const SocketAddr v4 = SocketAddr::v4({192, 168, 1, 2}, 40000);
    SocketAddr v6 = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
    std::vector<std::uint8_t> ticket{'t', 'i', 'c', 'k'};
    for (auto d : {write_register(kConnId, 0, ticket), write_keepalive(kConnId, 1, 9),
                   write_register_ack(kConnId, 0, v4), write_register_ack(kConnId, 0, v6),
                   write_address_notice(kConnId, 3, v4), write_address_notice(kConnId, 3, v6),
                   write_relay_drop(kConnId, 0), wake_datagram(),
                   sealed_frame(true, FrameType::data, 1, Datagram(64, 'P')),
                   sealed_frame(true, FrameType::ping, 2, {}), sealed_frame(true, FrameType::pong, 3, Datagram(8, 0)),
                   sealed_frame(true, FrameType::close, 4, {}), sealed_frame(false, FrameType::data, 5, Datagram(3, 1)),
                   sealed_frame(false, FrameType::pong, 6, Datagram(8, 0))})
      seeds.push_back({kParse, d});
    Datagram rec;
    write_addr_record(v4, rec);
    seeds.push_back({kAddr, rec});
    rec.clear();
    write_addr_record(v6, rec);
    seeds.push_back({kAddr, rec});
    // Opening: type byte, seq, then the body of a real frame.
    Datagram frame = sealed_frame(false, FrameType::data, 77, Datagram(40, 'x'));
    Datagram open_input{0};
    open_input.insert(open_input.end(), frame.begin() + 10, frame.end());
    seeds.push_back({kOpen, open_input});
  }

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }

  void mutate(Datagram& data) {
    static constexpr std::uint8_t kInteresting[] = {0, 1, 2, 3, 4, 5, 6, 15, 16, 19, 20, 128, 129, 130, 131, 132, 0xc3, 0xff};
    int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds; ++r) {
      switch (below(6)) {
        case 0:
          if (!data.empty()) data[below(data.size())] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1:
          if (!data.empty()) data[below(data.size())] = kInteresting[below(std::size(kInteresting))];
          break;
        case 2: data.resize(below(data.size() + 1)); break;
        case 3: {
          std::size_t n = 1 + below(24);
          Datagram extra(n);
          for (auto& b : extra) b = static_cast<std::uint8_t>(rng());
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(below(data.size() + 1)), extra.begin(), extra.end());
          break;
        }
        case 4:  // the type, side, frame type and family bytes
          if (data.size() > 11) data[1 + below(11)] = kInteresting[below(std::size(kInteresting))];
          break;
        default:
          if (data.size() > 2 && (rng() & 1)) data.resize(data.size() - 1 - below(3));
          else data.push_back(static_cast<std::uint8_t>(rng()));
      }
    }
  }
};

// One input: a mutated seed for its target.
void run_next(Fuzzer& fuzzer) {
  auto [target, data] = fuzzer.seeds[fuzzer.below(fuzzer.seeds.size())];
  fuzzer.mutate(data);
  run_one(target, data);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = kel::test::run_fuzz_mode<Fuzzer>("net fuzz", argc, argv, run_next)) return *code;
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    Fuzzer fuzzer(0);
    for (std::size_t i = 0; i < fuzzer.seeds.size(); ++i) {
      std::ofstream out(std::string(argv[2]) + "/seed-" + std::to_string(i), std::ios::binary);
      out.put(static_cast<char>(fuzzer.seeds[i].first));
      out.write(reinterpret_cast<const char*>(fuzzer.seeds[i].second.data()),
                static_cast<std::streamsize>(fuzzer.seeds[i].second.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write into %s\n", argv[2]);
        return 1;
      }
    }
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s --loop SECONDS [SEED] | --runs COUNT SEED... | --write-seeds DIR | FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    Datagram data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) continue;
    auto target = static_cast<Target>(data[0] % kTargets);
    data.erase(data.begin());
    run_one(target, data);
  }
  return 0;
}
