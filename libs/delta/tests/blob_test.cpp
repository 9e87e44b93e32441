#include <fcntl.h>
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to check the window a frame asks for
#include <zstd.h>

#include "kel/delta/decode.hpp"
#include "kel/delta/errors.hpp"
#include "patch_tools.hpp"

using namespace kel;
using namespace kel::delta;
using namespace kel::delta::testing;

namespace {

Bytes zstd_frame(std::span<const std::byte> data, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);  // as the zstd tool writes them
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  // Streamed without a pledged size, so the frame keeps the full window.
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Fed in two steps: given all at once with "end", zstd would learn the size
  // and shrink the window to it.
  ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  std::size_t left = 0;
  do {
    left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
  } while (left != 0 && !ZSTD_isError(left));
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

struct BlobCase {
  const char* name;
  Compression enc;
  Bytes stored;
  Bytes expected;
};

TEST(DecodeBlob, WritesTheContentAndItsDigest) {
  Bytes content = random_bytes(300 * 1024 + 7, 1);
  const BlobCase cases[] = {
      {"plain", Compression::none, content, content},
      {"plain empty", Compression::none, {}, {}},
      {"zstd", Compression::zstd, zstd_frame(content, 20), content},
      // A frame that asks for a 2^28 window: beyond zstd's default limit, within ours.
      {"zstd big window", Compression::zstd, zstd_frame(content, 28), content},
      {"zstd empty content", Compression::zstd, zstd_frame({}, 20), {}},
  };
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, cases[3].stored.data(), cases[3].stored.size()), 0u);
  ASSERT_EQ(header.windowSize, 1ULL << 28);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "in", c.stored);
    auto out = decode_blob(open_read(dir / "in"), c.enc, writer_to(dir / "out"), c.expected.size());
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(read_file(dir / "out"), c.expected) << c.name;
    EXPECT_EQ(out->sha256, Sha256::of(c.expected)) << c.name;
    EXPECT_EQ(out->count, c.expected.size()) << c.name;
  }
}

TEST(DecodeBlob, OutputIsBoundedByTheLimit) {
  Bytes content = random_bytes(100 * 1024 + 3, 21);
  // A small frame that would decode to 16 MiB: it must stop at the limit.
  Bytes zeros(16u << 20);
  const Bytes bomb = zstd_frame(zeros, 20);
  zeros = {};
  ASSERT_LT(bomb.size(), 64u * 1024);
  struct Case {
    const char* name;
    Compression enc;
    Bytes stored;
    std::uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"plain at its size", Compression::none, content, content.size(), true},
      {"plain one byte over", Compression::none, content, content.size() - 1, false},
      {"plain into nothing", Compression::none, content, 0, false},
      {"zstd at its size", Compression::zstd, zstd_frame(content, 20), content.size(), true},
      {"zstd one byte over", Compression::zstd, zstd_frame(content, 20), content.size() - 1, false},
      {"zstd shorter than the limit", Compression::zstd, zstd_frame(content, 20), content.size() + 1000, true},
      {"zstd bomb", Compression::zstd, bomb, 1u << 20, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "in", c.stored);
    auto out = decode_blob(open_read(dir / "in"), c.enc, writer_to(dir / "out"), c.limit);
    EXPECT_LE(std::filesystem::file_size(dir / "out"), c.limit) << c.name;
    if (c.fits) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(read_file(dir / "out"), content) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error(), make_error_code(DeltaErrc::output_too_large)) << c.name;
    }
  }
}

// An object larger than what is hashed on the caller's thread: the decoder
// writes into the chunks that the hashing and writing threads then take.
// Every byte must arrive once and in order whatever the file writer's buffer,
// the limit must hold exactly, and a failing write or a broken frame past the
// hand-over must come back as the decode's error.
TEST(DecodeBlob, ALargeZstdObjectDecodesBesideItsHashAndWrite) {
  const std::size_t size = HashingWriter::kInlineOutput +
                           (HashingWriter::kChunksInFlight + 2) * HashingWriter::kHandOverChunk + 12345;
  Bytes content = random_bytes(size, 31);
  for (std::size_t i = 0; i < content.size(); i += 3) content[i] = std::byte{0x61};  // something to compress
  const Bytes frame = zstd_frame(content, 22);
  TempDir dir;
  write_file(dir / "in", frame);
  for (std::size_t buffer : {std::size_t{4093}, std::size_t{1} << 20}) {
    auto out = decode_blob(open_read(dir / "in"), Compression::zstd,
                           BufferedWriter(UniqueFd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)), buffer),
                           size);
    ASSERT_TRUE(out.has_value()) << buffer << ": " << out.error().message();
    EXPECT_EQ(out->count, size) << buffer;
    EXPECT_EQ(out->sha256, Sha256::of(content)) << buffer;
    EXPECT_TRUE(read_file(dir / "out") == content) << buffer;
  }
  auto over = decode_blob(open_read(dir / "in"), Compression::zstd, writer_to(dir / "short"), size - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), make_error_code(DeltaErrc::output_too_large));
  EXPECT_LE(std::filesystem::file_size(dir / "short"), size - 1);

  auto full = decode_blob(open_read(dir / "in"), Compression::zstd,
                          BufferedWriter(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC))), size);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), std::errc::no_space_on_device);

  Bytes cut(frame.begin(), frame.end() - 1000);
  auto truncated = copy_blob(memory_file(cut).get(), Compression::zstd, writer_to(dir / "cut"), size);
  ASSERT_FALSE(truncated.has_value());
}

TEST(DecodeBlob, DamagedZstdIsAnError) {
  Bytes content = random_bytes(100 * 1024, 2);
  Bytes frame = zstd_frame(content, 20);
  Bytes truncated(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
  Bytes flipped = frame;
  flipped[frame.size() / 2] ^= std::byte{0x55};
  Bytes garbage = to_bytes("definitely not zstd");
  for (const Bytes* stored : {&truncated, &flipped, &garbage}) {
    auto out = copy_blob(memory_file(*stored).get(), Compression::zstd, BufferedWriter(memory_file({}), 1 << 20),
                         kNoOutputLimit);
    EXPECT_FALSE(out.has_value());
  }
  auto cut = copy_blob(memory_file(truncated).get(), Compression::zstd, BufferedWriter(memory_file({}), 1 << 20),
                       kNoOutputLimit);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), make_error_code(DeltaErrc::zstd_truncated));
}

TEST(CopyBlob, ReadsAnOpenInputThroughItsBuffer) {
  Bytes content = random_bytes(20000, 3);
  auto in = memory_file(content);
  TempDir dir;
  auto out = copy_blob(in.get(), Compression::none, writer_to(dir / "copy"), kNoOutputLimit, 8192);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(read_file(dir / "copy"), content);
  EXPECT_EQ(out->sha256, Sha256::of(content));
}

TEST(CopyBlob, AWriteFailureIsReturned) {
  Bytes content = random_bytes(5000, 4);
  auto in = memory_file(content);
  // A descriptor open for reading only: every write fails.
  auto out = copy_blob(in.get(), Compression::none, BufferedWriter(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), 16),
                       kNoOutputLimit, 8192);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().value(), EBADF);
}

}  // namespace
