// Install engine benchmark: a synthetic game of about 2 GB in a few thousand
// files, served by the devserver on loopback. Prints wall time, MB/s and peak
// RSS for install, update by patch, verify and repair, and four ratios, each
// measured side by side in the same run:
//   - fresh install against the larger of two references: the disk writing
//     the bytes a crash-safe install must make durable (the downloads and the
//     built files) as one sequential file with one fdatasync, and curl
//     fetching the objects plus this program's decode, hash and write of the
//     same bytes without a flush; target at most 1.0;
//   - verify against the hashing limit: the bytes over (cores x one core's
//     SHA-256 rate, measured here), target at most 1.10, with what reading
//     costs beside it: the same files read and hashed with nothing else, by
//     all the cores and by one;
//   - decoding a zstd object of about 480 MiB to tmpfs with its hash against
//     `zstd -d` of the same object, target at most 1.05, for two objects: a
//     text-like one, which zstd decodes more slowly than SHA-256 hashes, and
//     one of noise and constant runs, which it decodes at the speed of a
//     copy; where the hash of the bytes alone (one SHA-256 stream: no decode
//     can beat it) takes longer than `zstd -d`, the figure is against it;
//   - the peak of memory that is not a mapped file, of every engine run,
//     target under 64 MiB;
//   - a fresh install of a second game of many small files (20,000 of
//     10 KiB) against a floor that counts files too: the larger of its
//     unflushed pipeline (as above) and `tar -x` of the same tree followed
//     by `sync -f`; target at most 1.5.
// Last, without a target, an install stopped before its commit and the run
// that resumes it, which hashes every staged object again before it trusts it.
// The machine's load (its 1-minute average) is printed at the start, before
// the measured runs and at the end: the ratios mean little when other work
// competes for the cores.
//
//   kel_bench_install [--mb 2048] [--files 3000] [--jobs N] [--blob-mb 480] [--many-files 20000] [--many-kib 10]
//                     [--work DIR] [--keep]
//
// Each measured run happens in a child process, so its peak RSS is its own.
// Figures mean something only from an optimised build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF
//   ninja -C build/bench kel_bench_install && build/bench/bench/kel_bench_install

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kel/api/api_client.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/verify.hpp"
#include "kel/delta/decode.hpp"
#include "kel/install/object_formats.hpp"
#include "kel/base/read_buffer.hpp"
#include "kel/base/sha256.hpp"
#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"

namespace fs = std::filesystem;
namespace dt = kel::devserver::testing;

namespace {

struct Options {
  std::uint64_t mb = 2048;
  std::size_t files = 3000;
  std::uint64_t jobs = std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t blob_mb = 480;
  std::size_t many_files = 20000;  // the game of many small files
  std::uint64_t many_kib = 10;     // the size of each of them
  fs::path work;
  bool keep = false;
};

struct Figures {
  double seconds = 0;      // the body's own time, measured inside the child
  long peak_rss_kib = 0;   // everything resident, mapped files included
  long peak_anon_kib = 0;  // what is not a mapped file: heap, stacks, buffers
  bool ok = false;
};

// Resident memory of a process that is not a mapped file, in KiB.
long anon_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  long total = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:") || line.starts_with("RssShmem:")) total += std::atol(line.c_str() + 9);
  }
  return total;
}

// Runs `body` in a child; its exit status says whether it succeeded. The
// kernel keeps no peak of anonymous memory, so it is sampled every 5 ms; the
// wait between samples ends as soon as the child does, so that short runs
// are not rounded up to the next sample. The child times the body itself and
// passes the figure back through a pipe: its own fork and exit (10 to 16 ms
// here) are this program's cost, not the measured run's, and would be a
// twentieth of a verify.
Figures measure(const std::function<bool()>& body) {
  auto start = std::chrono::steady_clock::now();
  int timing[2];
  if (::pipe2(timing, O_CLOEXEC) != 0) timing[0] = timing[1] = -1;
  std::fflush(stdout);  // or the child prints the parent's pending lines again
  pid_t child = ::fork();
  if (child == 0) {
    auto began = std::chrono::steady_clock::now();
    const bool ok = body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (timing[1] >= 0) (void)!::write(timing[1], &seconds, sizeof seconds);
    ::_exit(ok ? 0 : 1);
  }
  if (timing[1] >= 0) ::close(timing[1]);
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  Figures f;
  int status = 0;
  rusage usage{};
  while (true) {
    pid_t done = ::wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    f.peak_anon_kib = std::max(f.peak_anon_kib, anon_kib(child));
    if (exited >= 0) {
      pollfd p{exited, POLLIN, 0};
      (void)::poll(&p, 1, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (exited >= 0) ::close(exited);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double inner = 0;
  if (timing[0] >= 0) {
    if (::read(timing[0], &inner, sizeof inner) == static_cast<ssize_t>(sizeof inner)) f.seconds = inner;
    ::close(timing[0]);
  }
  f.peak_rss_kib = usage.ru_maxrss;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// One core's SHA-256 rate in bytes per second, over 256 MiB in memory.
double sha256_rate() {
  std::vector<std::byte> block(1 << 20, std::byte{0x5a});
  kel::Sha256Hasher hasher;
  auto start = std::chrono::steady_clock::now();
  constexpr int kBlocks = 256;
  for (int i = 0; i < kBlocks; ++i) hasher.update(block);
  (void)hasher.finish();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(block.size()) * kBlocks / seconds;
}

// The rate of `threads` hashing at once, in bytes per second: on a virtual
// machine the cores need not add up to cores x one core's rate.
double sha256_rate_together(unsigned threads) {
  std::atomic<std::uint64_t> hashed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<std::byte> block(1 << 20, std::byte{0x5a});
      kel::Sha256Hasher hasher;
      for (int i = 0; i < 128; ++i) hasher.update(block);
      (void)hasher.finish();
      hashed += std::uint64_t{128} << 20;
    });
  }
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(hashed.load()) / seconds;
}

// Every regular file under `root` read through the page cache and hashed by
// `threads` workers, largest first, each reading through one aligned 1 MiB
// buffer of its own: what any verify that reads its files must pay beyond the
// hashing itself, without the engine's walk, state, lock or reports.
bool read_and_hash(const fs::path& root, unsigned threads) {
  std::vector<std::pair<std::uintmax_t, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().parent_path() != root / ".kel") files.emplace_back(e.file_size(), e.path());
  }
  std::sort(files.begin(), files.end());
  std::mutex taking;
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      kel::ReadBuffer buffer(kel::kFileBuffer);
      while (true) {
        fs::path path;
        {
          std::lock_guard lock(taking);
          if (files.empty()) return;
          path = std::move(files.back().second);
          files.pop_back();
        }
        kel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || !kel::sha256_fd(fd.get(), buffer)) ok = false;
      }
    });
  }
  for (auto& w : workers) w.join();
  return ok.load();
}

// The best of a few runs: the least disturbed by the machine's other work.
double best_of(int runs, const std::function<double()>& once) {
  double best = once();
  for (int i = 1; i < runs; ++i) best = std::min(best, once());
  return best;
}

Figures measure_command(const std::string& command) {
  return measure([&] { return std::system(command.c_str()) == 0; });
}

// Runs a program without a shell between, so that only its own start counts.
bool run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The disk's floor for a crash-safe install: `bytes` written as one
// sequential file, then one fdatasync.
bool write_sequentially(const fs::path& path, std::uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<std::uint64_t> block(512 << 10);  // 4 MiB
  std::mt19937_64 rng(7);
  for (auto& v : block) v = rng();
  bool ok = true;
  for (std::uint64_t left = bytes; ok && left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    ssize_t w = ::write(fd, block.data(), n);
    ok = w > 0;
    if (ok) left -= static_cast<std::uint64_t>(w);
  }
  ok = ok && ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// Puts everything written so far on the disk, outside any measured time.
void settle_disk(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }
}

// File sizes: mostly small, some medium, a few large; scaled to the total.
std::vector<std::uint64_t> file_sizes(const Options& o) {
  std::mt19937_64 rng(42);
  std::vector<double> weights;
  for (std::size_t i = 0; i < o.files; ++i) {
    double r = std::uniform_real_distribution<double>(0, 1)(rng);
    double w = r < 0.8 ? std::uniform_real_distribution<double>(1, 64)(rng)          // KiB range
               : r < 0.98 ? std::uniform_real_distribution<double>(256, 4096)(rng)  // a few MiB
                          : std::uniform_real_distribution<double>(32768, 131072)(rng);
    weights.push_back(w);
  }
  double sum = 0;
  for (double w : weights) sum += w;
  std::vector<std::uint64_t> sizes;
  for (double w : weights) sizes.push_back(static_cast<std::uint64_t>(w / sum * static_cast<double>(o.mb << 20)));
  return sizes;
}

// Half noise, half text-like runs, so zstd has something to do.
void write_content(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(8192);
  std::uint64_t left = size;
  bool noisy = true;
  while (left > 0) {
    for (auto& v : block) v = noisy ? rng() : 0x2020656d61672061ull;  // "a game  "
    std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
    noisy = !noisy;
  }
}

// Text-like bytes: words of a skewed vocabulary with numbers among them,
// which zstd decodes at well under SHA-256's rate (entropy-coded literals
// and short matches), as it does most compressible game data. Half noise
// and half constant runs, above, decode at the speed of a copy instead.
void write_text_like(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 4096; ++i) {
    std::string word;
    for (std::uint64_t n = 2 + rng() % 9; n > 0; --n) word += static_cast<char>('a' + rng() % 26);
    words.push_back(std::move(word));
  }
  std::uniform_real_distribution<double> uniform(0, 1);
  std::string block;
  for (std::uint64_t left = size; left > 0;) {
    block.clear();
    while (block.size() < (1u << 20)) {
      const double x = uniform(rng);
      block += words[static_cast<std::size_t>(4096 * x * x * x)];  // a few words are most of the text
      if (rng() % 17 == 0) block += fmt::format(" {}", rng() % 100000);
      block += rng() % 13 == 0 ? '\n' : ' ';
    }
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string file_path(std::size_t i) { return fmt::format("content/d{:02}/f{:05}.bin", i % 37, i); }

// Loose files as an engine that does not pack leaves them: 10 folders of 20
// folders, each holding a hundredth of the files or so.
std::string many_file_path(std::size_t i) {
  return fmt::format("assets/g{:02}/s{:02}/f{:05}.dat", i % 10, (i / 10) % 20, i);
}

// A small file: noise, then a run of text, so zstd has about half to remove.
void write_small_content(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::string bytes(static_cast<std::size_t>(size), ' ');
  std::mt19937_64 rng(seed);
  for (std::size_t at = 0; at < bytes.size() / 2; ++at) bytes[at] = static_cast<char>(rng());
  for (std::size_t at = bytes.size() / 2; at < bytes.size(); ++at) bytes[at] = "a game  "[at % 8];
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Server {
  pid_t pid = -1;
  std::string base_url;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the devserver and waits (without a time limit: indexing 2 GB takes
// a while) for its line with the base address.
bool start_server(const fs::path& catalogue, const fs::path& state, Server& server) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(dt::devserver_binary(), dt::devserver_binary(), "--catalogue", catalogue.c_str(), "--port", "0",
            "--state", state.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  server.pid = pid;
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  server.base_url = line;
  return line.starts_with("http://");
}

// A client of its own with `token`: a pooled connection of another process
// must not be shared, and a sign-in inside a measured run would be counted
// in its time (the launcher's tasks start signed in).
kel::install::InstallContext context(const Server& server, const fs::path& root, std::uint64_t jobs,
                                     std::optional<std::string> token) {
  kel::install::InstallContext ctx;
  ctx.root = root;
  ctx.game = "game";
  ctx.api = kel::new_api_client(server.base_url, std::move(token));
  ctx.concurrency = jobs;
  ctx.platform = kel::Platform::linux_x64;
  return ctx;
}

void print_row(const char* what, const Figures& f, double mb) {
  fmt::print("{:<28} {:>9.2f} s {:>9.1f} MB/s {:>7.1f} MiB peak RSS {:>7.1f} MiB not mapped{}\n", what, f.seconds,
             mb / f.seconds, static_cast<double>(f.peak_rss_kib) / 1024.0, static_cast<double>(f.peak_anon_kib) / 1024.0,
             f.ok ? "" : "  FAILED");
}

void print_ratio(const char* what, double ratio, double target, bool at_most, const std::string& detail) {
  bool met = at_most ? ratio <= target : ratio < target;
  fmt::print("{:<44} {:>6.2f} (target {} {:.2f}: {}) {}\n", what, ratio, at_most ? "at most" : "under", target,
             met ? "met" : "NOT met", detail);
}

struct BlobFigures {
  std::string name;
  double engine = 0;  // 0: the decode failed or its digest was wrong
  double tool = 0;
  long anon_kib = 0;
  bool measured = false;  // the object could be made and packed
};

// One zstd object: the engine's decode with its hash against `zstd -d` of the
// same object, taken in turns, each the best of three.
BlobFigures measure_blob(const fs::path& dir, std::string name, std::uint64_t size,
                         const std::function<void(const fs::path&, std::uint64_t, std::uint64_t)>& make) {
  BlobFigures f{std::move(name)};
  const fs::path raw = dir / "object", packed_object = dir / "object.zst", out = dir / "decoded";
  make(raw, size, 4242);
  const auto expected = kel::sha256_file(raw);
  const bool packed = expected && run_program({"zstd", "-q", "-9", "-T0", "-f", raw.string(), "-o", packed_object.string()});
  fs::remove(raw);
  if (!packed) return f;
  f.measured = true;
  fmt::print("zstd object, {}: {:.1f} MB stored, {:.1f} MB decoded, load average {}\n", f.name,
             static_cast<double>(fs::file_size(packed_object)) / 1e6, static_cast<double>(size) / 1e6, load_average());
  f.tool = f.engine = 1e9;
  for (int round = 0; round < 3; ++round) {
    fs::remove(out);
    f.tool = std::min(f.tool, measure([&] {
                                return run_program({"zstd", "-q", "-d", packed_object.string(), "-o", out.string()});
                              }).seconds);
    fs::remove(out);
    auto engine = measure([&] {
      int fd_in = ::open(packed_object.c_str(), O_RDONLY | O_CLOEXEC);
      int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_in < 0 || fd_out < 0) return false;
      auto r = kel::delta::decode_blob(kel::UniqueFd(fd_in), kel::delta::Compression::zstd,
                                       kel::BufferedWriter(kel::UniqueFd(fd_out)), size);
      return r && r->sha256 == expected->sha256;
    });
    if (!engine.ok) f.engine = 0;
    if (f.engine > 0) f.engine = std::min(f.engine, engine.seconds);
    f.anon_kib = std::max(f.anon_kib, engine.peak_anon_kib);
  }
  fs::remove(out);
  fs::remove(packed_object);
  return f;
}

// The install pipeline without the disk's part: curl fetching a plan's
// objects from the same server, `jobs` at a time, then this program decoding,
// hashing and writing them, `jobs` at a time, each into a file of its own (a
// scratch file truncated per object would let the kernel drop dirty pages
// that the engine must write). Nothing is flushed. Works in `dir`, removed
// afterwards.
struct Pipeline {
  Figures fetch;
  Figures decode;
  double seconds() const { return fetch.seconds + decode.seconds; }
  bool ok() const { return fetch.ok && decode.ok; }
};

Pipeline unflushed_pipeline(const Options& o, const kel::Plan& plan, const fs::path& dir) {
  const fs::path fetched = dir / "fetch", decoded = dir / "decoded";
  fs::create_directories(fetched);
  fs::create_directories(decoded);
  {
    std::ofstream urls(dir / "urls.txt");
    std::size_t n = 0;
    for (const auto& item : plan.items) urls << fmt::format("url = \"{}\"\noutput = \"{}/{}\"\n", item.url, fetched.string(), n++);
  }
  Pipeline p;
  p.fetch = measure_command(fmt::format("curl -s --no-progress-meter --parallel --parallel-max {} -K '{}'", o.jobs,
                                        (dir / "urls.txt").string()));
  p.decode = measure([&] {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (std::uint64_t w = 0; w < o.jobs; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < plan.items.size(); i = next++) {
          const auto& item = plan.items[i];
          const auto* blob = std::get_if<kel::BlobSource>(&item.source);
          int in = ::open((fetched / std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
          auto scratch = decoded / std::to_string(i);
          int out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (!blob || in < 0 || out < 0) {
            ok = false;
            continue;
          }
          auto r = kel::delta::decode_blob(kel::UniqueFd(in), kel::install::to_delta(blob->enc), kel::BufferedWriter(kel::UniqueFd(out)), item.size);
          if (!r || r->sha256 != item.to) ok = false;
        }
      });
    }
    for (auto& t : workers) t.join();
    return ok.load();
  });
  fs::remove_all(dir);
  settle_disk(o.work);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mb") o.mb = std::stoull(next());
    else if (a == "--files") o.files = std::stoul(next());
    else if (a == "--jobs") o.jobs = std::stoull(next());
    else if (a == "--blob-mb") o.blob_mb = std::stoull(next());
    else if (a == "--many-files") o.many_files = std::stoul(next());
    else if (a == "--many-kib") o.many_kib = std::stoull(next());
    else if (a == "--work") o.work = next();
    else if (a == "--keep") o.keep = true;
    else {
      fmt::print(stderr, "usage: {} [--mb N] [--files N] [--jobs N] [--blob-mb N] [--many-files N] [--many-kib N] [--work DIR] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (o.work.empty()) o.work = fs::temp_directory_path() / fmt::format("kel-bench-{}", ::getpid());
  fs::create_directories(o.work);
  const fs::path catalogue = o.work / "catalogue";
  const fs::path r1 = catalogue / "releases" / "1" / "linux-x64";
  const fs::path r2 = catalogue / "releases" / "2" / "linux-x64";
  const fs::path r3 = catalogue / "releases" / "3" / "linux-x64";

  fmt::print("synthetic game: {} MiB in {} files, {} jobs, work folder {}, load average {}\n", o.mb, o.files, o.jobs,
             o.work.string(), load_average());
  // The catalogue first: writing it replaces the release folders.
  auto cat = dt::basic_catalogue();
  // Each release names its launch script; its other files are written into
  // its folder below, once the catalogue stands.
  auto launch_only = [](std::int64_t id, std::string channel) {
    dt::ReleaseDesc r;
    r.id = id;
    r.game = "game";
    r.version = fmt::format("{}.0", id);
    r.channels = {std::move(channel)};
    dt::BuildDesc b;
    b.exe = "game.sh";
    b.files.push_back({"game.sh", "#!/bin/sh\necho game\n", true, std::nullopt});
    r.builds.push_back(b);
    return r;
  };
  for (std::int64_t id : {1, 2}) {
    cat.releases.push_back(launch_only(id, id == 1 ? "stable" : "beta"));
    cat.releases.back().patch_formats = {"zstd-prefix"};
  }
  // The game of many small files, as a release of its own channel.
  cat.games.front().channels.push_back("loose");
  cat.releases.push_back(launch_only(3, "loose"));
  if (auto w = dt::write_catalogue(catalogue, cat); !w) {
    fmt::print(stderr, "catalogue: {}\n", w.error());
    return 1;
  }

  auto sizes = file_sizes(o);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_content(r1 / file_path(i), sizes[i], i);
    total += sizes[i];
  }
  // Release 2: every 20th file of up to 4 MiB changes a little (a patch);
  // the rest are the same files.
  std::uint64_t patched_bytes = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    fs::create_directories((r2 / file_path(i)).parent_path());
    if (i % 20 == 0 && sizes[i] <= (4u << 20)) {
      fs::copy_file(r1 / file_path(i), r2 / file_path(i));
      std::fstream f(r2 / file_path(i), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(sizes[i] / 2));
      f.write("patched", 7);
      patched_bytes += sizes[i];
    } else {
      fs::create_hard_link(r1 / file_path(i), r2 / file_path(i));
    }
  }
  const double mb = static_cast<double>(total) / 1e6;
  // Release 3: many small files in nested folders, and the same tree as a
  // tar archive for the floor that counts files.
  const std::uint64_t many_size = o.many_kib << 10;
  for (std::size_t i = 0; i < o.many_files; ++i) write_small_content(r3 / many_file_path(i), many_size, i);
  const std::uint64_t many_total = many_size * o.many_files;
  const double many_mb = static_cast<double>(many_total) / 1e6;
  const fs::path many_tar = o.work / "many.tar";
  if (!run_program({"tar", "-cf", many_tar.string(), "-C", r3.string(), "."})) {
    fmt::print(stderr, "tar could not pack the game of many files\n");
    return 1;
  }

  fmt::print("starting the devserver (it indexes and compresses the objects first)...\n");
  Server server;
  auto t0 = std::chrono::steady_clock::now();
  if (!start_server(catalogue, o.work / "server-state", server)) {
    fmt::print(stderr, "the devserver did not start\n");
    return 1;
  }
  fmt::print("devserver ready at {} after {:.1f} s\n\n", server.base_url,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // Baselines over the same bytes.
  auto sha = measure_command(fmt::format("find '{}' -type f -print0 | xargs -0 sha256sum > /dev/null", r1.string()));
  auto ctx = context(server, o.work / "install", o.jobs, std::nullopt);
  if (auto signed_in = kel::api_login(ctx.api, "tester", "secret"); !signed_in) {
    fmt::print(stderr, "sign-in: {}\n", kel::fmt_api_error(signed_in.error()));
    return 1;
  }
  auto plan = kel::fetch_plan(ctx.api, 1, kel::Platform::linux_x64, {});
  if (!plan) {
    fmt::print(stderr, "plan: {}\n", kel::fmt_api_error(plan.error()));
    return 1;
  }
  std::uint64_t stored = 0;
  for (const auto& item : plan->items) stored += item.stored_size;
  fmt::print("plan of a fresh install: {} objects, {:.1f} MB to fetch\n", plan->items.size(),
             static_cast<double>(stored) / 1e6);
  const auto pipeline = unflushed_pipeline(o, *plan, o.work / "pipeline");
  const Figures& curl = pipeline.fetch;
  const Figures& fetch_decode_hash = pipeline.decode;

  // Two zstd objects of about the size of a large game file, each decoded
  // to tmpfs (the disk's speed stays out of it).
  const std::uint64_t blob_size = o.blob_mb << 20;
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") / fmt::format("kel-bench-{}", ::getpid()) : o.work / "blob";
  fs::create_directories(shm);
  const auto text_blob = measure_blob(shm, "text-like", blob_size, write_text_like);
  const auto noise_blob = measure_blob(shm, "half noise, half runs", blob_size,
                                       [](const fs::path& p, std::uint64_t size, std::uint64_t seed) {
                                         write_content(p, size, seed);
                                       });
  fs::remove_all(shm);
  const double blob_hash_only = best_of(3, [&] { return static_cast<double>(blob_size) / sha256_rate(); });

  // The disk's floor, just before the install: every byte that a crash-safe
  // install makes durable, the downloads and the built files.
  const std::uint64_t durable_bytes = stored + total;
  fmt::print("load average before the engine's runs: {}\n", load_average());
  auto disk = measure([&] { return write_sequentially(o.work / "sequential", durable_bytes); });
  fs::remove(o.work / "sequential");
  settle_disk(o.work);

  const fs::path root = ctx.root;
  const auto token = ctx.api.token;
  // The child prints when each stage began, to show where the time goes.
  auto run_in = [&](const fs::path& folder, std::int64_t release, bool repair, std::string_view what) {
    return measure([&, release, repair, what] {
      auto c = context(server, folder, o.jobs, token);
      auto start = std::chrono::steady_clock::now();
      auto stages = std::make_shared<std::vector<std::pair<std::string, double>>>();
      auto mutex = std::make_shared<std::mutex>();
      c.reporter = [=](const kel::install::Progress& p) {
        std::lock_guard lock(*mutex);
        if (stages->empty() || stages->back().first != p.stage_name()) {
          stages->emplace_back(p.stage_name(),
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
      };
      bool ok = kel::install::install_release(c, release, repair).has_value();
      std::string line = fmt::format("  stages{}:", what);
      for (const auto& [name, at] : *stages) line += fmt::format(" {} {:.2f}s", name, at);
      fmt::print("{}\n", line);
      std::fflush(stdout);
      return ok;
    });
  };
  auto run = [&](std::int64_t release, bool repair) { return run_in(root, release, repair, ""); };
  auto install = run(1, false);
  auto update = run(2, false);
  // Verify three times, each in a fresh process, in turns with one core's
  // hashing rate and with a plain read and hash of the same files, so that
  // the references see the same machine as verify did; the best of each, as
  // the least disturbed.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned hash_threads = static_cast<unsigned>(std::min<std::uint64_t>(cores, std::max<std::uint64_t>(o.jobs, 1)));
  double core_rate = sha256_rate();
  double plain_read_hash = 1e9;
  Figures verify;
  for (int round = 0; round < 3; ++round) {
    plain_read_hash = std::min(plain_read_hash, measure([&] { return read_and_hash(root, hash_threads); }).seconds);
    auto once = measure([&] {
      auto c = context(server, root, o.jobs, std::nullopt);  // a verify asks nothing of the server
      auto r = kel::install::verify_install(c);
      return r && r->empty();
    });
    core_rate = std::max(core_rate, sha256_rate());
    const long peak = std::max(verify.peak_anon_kib, once.peak_anon_kib);
    if (round == 0 || !once.ok || (verify.ok && once.seconds < verify.seconds)) verify = once;
    verify.peak_anon_kib = peak;
  }
  // What the copy out of the page cache costs one core: the same files
  // read and hashed on one thread, against that core's rate in memory.
  const double one_core_read_hash = measure([&] { return read_and_hash(root, 1); }).seconds;
  // Damage a tenth of the files, then repair.
  for (std::size_t i = 0; i < sizes.size(); i += 10) {
    std::fstream f(ctx.root / file_path(i), std::ios::in | std::ios::out | std::ios::binary);
    f.write("X", 1);
  }
  auto repair = run(2, true);

  // The game of many small files against a floor that counts files too: the
  // larger of its unflushed pipeline and `tar -x` of the same tree followed
  // by `sync -f`, measured just before its install.
  auto many_plan = kel::fetch_plan(ctx.api, 3, kel::Platform::linux_x64, {});
  if (!many_plan) {
    fmt::print(stderr, "plan of the many files: {}\n", kel::fmt_api_error(many_plan.error()));
    return 1;
  }
  fmt::print("load average before the many-files runs: {}\n", load_average());
  const auto many_pipeline = unflushed_pipeline(o, *many_plan, o.work / "many-pipeline");
  const fs::path untarred = o.work / "untarred";
  fs::create_directories(untarred);
  auto tar_sync = measure_command(
      fmt::format("tar -xf '{}' -C '{}' && sync -f '{}'", many_tar.string(), untarred.string(), untarred.string()));
  fs::remove_all(untarred);
  settle_disk(o.work);
  auto many_install = run_in(o.work / "many-install", 3, false, " of the many-files install");
  fs::remove_all(o.work / "many-install");

  // A fresh install stopped once every object is staged (a cancel seen
  // before its commit), and the run that resumes it: every object that the
  // first run left in staging is hashed again before it is committed, as
  // after a power loss. Not a target: what trusting no staged object by its
  // name costs the run that resumes.
  const fs::path resumed_root = o.work / "resumed";
  auto stopped = measure([&] {
    auto c = context(server, resumed_root, o.jobs, token);
    c.reporter = [cancel = c.cancel](const kel::install::Progress& p) {
      const auto* applying = std::get_if<kel::install::Progress::Applying>(&p.stage);
      if (applying && applying->done == applying->total) cancel->store(true);
    };
    auto r = kel::install::install_release(c, 1, false);
    return !r && r.error().is<kel::install::InstallError::Cancelled>();
  });
  auto resumed = run_in(resumed_root, 1, false, " of the resumed install");

  print_row("sha256sum, one process", sha, mb);
  print_row("curl fetch of the objects", curl, mb);
  fmt::print("{:<28} {:>9.2f} s (curl, then decode, hash and write, unflushed){}\n", "plain fetch-decode-hash",
             curl.seconds + fetch_decode_hash.seconds, fetch_decode_hash.ok ? "" : "  FAILED");
  print_row("sequential write + fdatasync", disk, static_cast<double>(durable_bytes) / 1e6);
  print_row("install", install, mb);
  print_row("update by patch", update, static_cast<double>(patched_bytes) / 1e6);
  print_row("verify", verify, mb);
  print_row("repair", repair, mb);
  print_row("many files: curl fetch", many_pipeline.fetch, many_mb);
  fmt::print("{:<28} {:>9.2f} s (curl, then decode, hash and write, unflushed){}\n", "many files: fetch-decode-hash",
             many_pipeline.seconds(), many_pipeline.decode.ok ? "" : "  FAILED");
  print_row("many files: tar -x, sync -f", tar_sync, many_mb);
  print_row("many files: install", many_install, many_mb);
  print_row("install stopped before commit", stopped, mb);
  print_row("install resumed", resumed, mb);
  const double fdh = curl.seconds + fetch_decode_hash.seconds;
  const double install_floor = std::max(fdh, disk.seconds);
  const double together_rate = sha256_rate_together(static_cast<unsigned>(std::min<std::uint64_t>(cores, o.jobs)));
  const double hash_limit = static_cast<double>(total) / (std::min<double>(cores, static_cast<double>(o.jobs)) * core_rate);
  long worst = std::max({install.peak_anon_kib, update.peak_anon_kib, verify.peak_anon_kib, repair.peak_anon_kib});
  fmt::print("\nverify vs sha256sum: {:.2f}x faster\n", sha.seconds / verify.seconds);
  print_ratio("install / max(disk floor, unflushed pipeline)", install.seconds / install_floor, 1.0, true,
              fmt::format("{:.2f} s against {:.2f} s to write {:.1f} MB with one fdatasync ({:.0f} MB/s) and "
                          "{:.2f} s + {:.2f} s for curl and decode, hash and write",
                          install.seconds, disk.seconds, static_cast<double>(durable_bytes) / 1e6,
                          static_cast<double>(durable_bytes) / 1e6 / disk.seconds, curl.seconds,
                          fetch_decode_hash.seconds));
  print_ratio("verify / hashing limit", verify.seconds / hash_limit, 1.10, true,
              fmt::format("{:.3f} s against {:.3f} s: {} cores at {:.0f} MB/s each", verify.seconds, hash_limit,
                          std::min<double>(cores, static_cast<double>(o.jobs)), core_rate / 1e6));
  fmt::print("  those cores hashing at once: {:.0f} MB/s, {:.2f}x one core's rate; verify at that rate would take {:.3f} s\n",
             together_rate / 1e6, together_rate / core_rate, static_cast<double>(total) / together_rate);
  fmt::print("  the same files read through the page cache and hashed, {} threads, nothing else: {:.3f} s, {:.2f}x the"
             " limit; verify is {:.2f}x it\n",
             hash_threads, plain_read_hash, plain_read_hash / hash_limit, verify.seconds / plain_read_hash);
  fmt::print("  one thread reading and hashing them: {:.3f} s, {:.2f}x one core's rate in memory\n", one_core_read_hash,
             one_core_read_hash * core_rate / static_cast<double>(total));
  // The decode must never wait for its hash or its write: against `zstd -d`
  // where decoding is the slower part, and against the slower of `zstd -d`
  // and the hash alone (one SHA-256 stream, which no decode can beat) where
  // the hash is.
  for (const auto* blob : {&text_blob, &noise_blob}) {
    if (!blob->measured || blob->engine <= 0) {
      fmt::print("zstd blob decode with hash, {}: not measured (the zstd tool or the decode failed)\n", blob->name);
      continue;
    }
    const double floor = std::max(blob->tool, blob_hash_only);
    const bool hash_bound = blob_hash_only > blob->tool;
    print_ratio(fmt::format("zstd blob decode with hash / {}, {}", hash_bound ? "its hash alone" : "zstd -d", blob->name).c_str(),
                blob->engine / floor, 1.05, true,
                fmt::format("{:.3f} s against {:.3f} s for zstd -d and {:.3f} s for its hash alone; {:.1f} MB to tmpfs, "
                            "{:.1f} MiB not mapped at most",
                            blob->engine, blob->tool, blob_hash_only, static_cast<double>(blob_size) / 1e6,
                            static_cast<double>(blob->anon_kib) / 1024.0));
    fmt::print("  against zstd -d: {:.2f}; its hash alone is {:.2f}x zstd -d\n", blob->engine / blob->tool,
               blob_hash_only / blob->tool);
  }
  const double many_floor = std::max(many_pipeline.seconds(), tar_sync.seconds);
  print_ratio("many-files install / max(tar -x + sync -f, unflushed pipeline)", many_install.seconds / many_floor, 1.5, true,
              fmt::format("{:.2f} s against {:.2f} s for tar -x and sync -f of {} files of {} KiB and {:.2f} s + {:.2f} s "
                          "for curl and decode, hash and write",
                          many_install.seconds, tar_sync.seconds, o.many_files, o.many_kib, many_pipeline.fetch.seconds,
                          many_pipeline.decode.seconds));
  print_ratio("peak memory not mapped, MiB / 64", static_cast<double>(worst) / 1024.0 / 64.0, 1.0, false,
              fmt::format("{:.1f} MiB at most (install, update, verify, repair)", static_cast<double>(worst) / 1024.0));
  fmt::print("load average at the end: {}\n", load_average());
  bool ok = install.ok && update.ok && verify.ok && repair.ok && disk.ok && fetch_decode_hash.ok && many_install.ok &&
            tar_sync.ok && many_pipeline.decode.ok && stopped.ok && resumed.ok && text_blob.engine > 0 &&
            noise_blob.engine > 0;
  if (!o.keep) fs::remove_all(o.work);
  return ok ? 0 : 1;
}
