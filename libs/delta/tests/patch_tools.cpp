/*
 * Makes the inputs of the delta tests: byte buffers, files on disk or in memory, shell runs and
 * hand-assembled BSDIFF40 patches. The patch path runs through make_bsdiff, which encodes numbers
 * with put_offset and compresses each block with bzip2. The blocks are compressed before the
 * header is filled in, because the header records their compressed sizes. No state is kept between
 * calls.
 */
#include "patch_tools.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "kel/base/fd_io.hpp"

namespace kel::delta::testing {

Bytes random_bytes(std::size_t size, std::uint32_t seed) { return test_support::noise_bytes(size, seed); }

Bytes to_bytes(std::string_view text) {
  Bytes out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
  return out;
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return to_bytes(text);
}

UniqueFd open_read(const std::filesystem::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

BufferedWriter writer_to(const std::filesystem::path& path) {
  return BufferedWriter(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)), 1 << 20);
}

UniqueFd memory_file(std::span<const std::byte> data) {
  // Writing moves the file offset to the end of the data, so it is set back to zero; a reader of
  // the returned descriptor would otherwise meet end of file at once.
  int fd = ::memfd_create("kel-delta", MFD_CLOEXEC);
  (void)write_all(fd, data);
  ::lseek(fd, 0, SEEK_SET);
  return UniqueFd(fd);
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A command ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void put_offset(std::byte* out, std::int64_t value) {
  // Adding one before negating keeps the lowest 64-bit value from overflowing. For -5 this gives 4
  // + 1 = 5 with bit 63 set, stored as 05, six zero bytes, then 80.
  std::uint64_t raw = value < 0 ? (static_cast<std::uint64_t>(-(value + 1)) + 1) | (1ULL << 63)
                                : static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((raw >> (8 * i)) & 0xff);
}

Bytes bzip2(std::span<const std::byte> data) {
  // Room for bzip2's worst case, in which the output is larger than the input: 1000 bytes get 1000
  // + 10 + 600 = 1610. The call takes this as the capacity and replaces it with the length
  // written.
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  Bytes out(size);
  char none = 0;  // bzip2 refuses a null source even when it is empty
  char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                                    static_cast<unsigned>(data.size()), 1, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 failed");
  out.resize(size);
  return out;
}

Bytes make_bsdiff(const std::vector<Triple>& triples, std::span<const std::byte> diff, std::span<const std::byte> extra,
                  std::int64_t new_size, const Bytes* raw_control) {
  Bytes control_raw;
  if (raw_control) {
    control_raw = *raw_control;
  } else {
    for (const auto& t : triples) {
      std::byte buf[24];
      put_offset(buf, t.add);
      put_offset(buf + 8, t.copy);
      put_offset(buf + 16, t.seek);
      control_raw.insert(control_raw.end(), buf, buf + 24);
    }
  }
  Bytes control = bzip2(control_raw);
  Bytes diff_z = bzip2(diff);
  Bytes extra_z = bzip2(extra);
  // Magic at 0, then three numbers at 8, 16 and 24. The extra block's size is not stored, since
  // that block runs to the end of the patch.
  Bytes out(32);
  const char magic[] = "BSDIFF40";
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::byte>(magic[i]);
  put_offset(out.data() + 8, static_cast<std::int64_t>(control.size()));
  put_offset(out.data() + 16, static_cast<std::int64_t>(diff_z.size()));
  put_offset(out.data() + 24, new_size);
  out.insert(out.end(), control.begin(), control.end());
  out.insert(out.end(), diff_z.begin(), diff_z.end());
  out.insert(out.end(), extra_z.begin(), extra_z.end());
  return out;
}

}  // namespace kel::delta::testing
