/*
 * Checks apply_patch in both formats: patches made by the real bsdiff and zstd tools, patches
 * built by hand, and damaged ones. Most tests derive an old and a new file from make_versions,
 * produce a patch, run it through apply, and compare the file on disk, its digest and its count
 * with the new file. The failure tests mainly pin down the exact error code, so that each check in
 * the decoders is seen to fire for its own reason. The bsdiff and zstd command line tools must be
 * installed, since a tool that cannot run fails its test.
 */
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to check the window a frame asks for
#include <zstd.h>

#include <string>

#include "kel/delta/decode.hpp"
#include "kel/delta/errors.hpp"
#include "patch_tools.hpp"

using namespace kel;
using namespace kel::delta;
using namespace kel::delta::testing;

namespace {

// An old file and a new one that shares most of it, as game updates do.
struct Versions {
  Bytes old_file;
  Bytes new_file;
};

// Flips bits in every 997th byte, inserts 4000 new bytes a third of the way in, and removes 4000
// bytes that end 1000 before the end. The new file is therefore as long as the old one. For 153600
// bytes, 155 bytes change, the insert lands at 51200, and the last 1000 bytes survive. The size
// must be at least 1000, or the erase would start before the beginning.
Versions make_versions(std::size_t size) {
  Versions v;
  v.old_file = random_bytes(size, 11);
  v.new_file = v.old_file;
  for (std::size_t i = 0; i < v.new_file.size(); i += 997) v.new_file[i] ^= std::byte{0x21};
  Bytes inserted = random_bytes(4000, 12);
  v.new_file.insert(v.new_file.begin() + static_cast<std::ptrdiff_t>(size / 3), inserted.begin(), inserted.end());
  v.new_file.erase(v.new_file.end() - 5000, v.new_file.end() - 1000);
  return v;
}

// Feeds the patch through an in-memory descriptor and writes to a real file, so that tests can
// look at what reached the disk even when decoding fails.
std::expected<Output, std::error_code> apply(const Bytes& base, const Bytes& patch, PatchFormat format,
                                             std::uint32_t window_log, const std::filesystem::path& out,
                                             std::uint64_t limit = kNoOutputLimit) {
  return apply_patch(base, memory_file(patch), format, window_log, writer_to(out), limit);
}

TEST(ApplyPatch, RealToolOutputsRebuildTheNewFile) {
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{150 * 1024}}) {
    // make_versions cannot take size 0, so the empty base is paired with 10000 unrelated bytes: a
    // patch that has nothing to refer to.
    Versions v = size == 0 ? Versions{{}, random_bytes(10000, 5)} : make_versions(size);
    // The tools run as separate processes and need both versions as files on disk.
    write_file(dir / "old", v.old_file);
    write_file(dir / "new", v.new_file);
    auto old_path = (dir / "old").string(), new_path = (dir / "new").string();
    if (size == 0) {
      // The bsdiff tool cannot map an empty file; the patch is one copy of everything.
      write_file(dir / "p.bsdiff", make_bsdiff({{0, static_cast<std::int64_t>(v.new_file.size()), 0}}, {}, v.new_file));
    } else {
      ASSERT_EQ(run("bsdiff " + old_path + " " + new_path + " " + (dir / "p.bsdiff").string()), 0);
    }
    ASSERT_EQ(run("zstd -q -f -19 --patch-from=" + old_path + " " + new_path + " -o " + (dir / "p.zst").string()), 0);
    struct Case {
      const char* file;
      PatchFormat format;
    };
    for (auto c : {Case{"p.bsdiff", PatchFormat::bsdiff}, Case{"p.zst", PatchFormat::zstd_prefix}}) {
      // A window_log of 20 is below the floor of 27 that prefix_window_limit applies, so the
      // decoder accepts windows up to 2^27 here.
      auto out = apply(v.old_file, read_file(dir / c.file), c.format, 20, dir / "built");
      ASSERT_TRUE(out.has_value()) << c.file << " base " << size << ": " << out.error().message();
      EXPECT_EQ(read_file(dir / "built"), v.new_file) << c.file;
      EXPECT_EQ(out->sha256, Sha256::of(v.new_file)) << c.file;
      EXPECT_EQ(out->count, v.new_file.size()) << c.file;
    }
  }
}

TEST(ApplyPatch, OutputIsBoundedByTheLimit) {
  TempDir dir;
  Versions v = make_versions(150 * 1024);
  write_file(dir / "old", v.old_file);
  write_file(dir / "new", v.new_file);
  auto old_path = (dir / "old").string(), new_path = (dir / "new").string();
  ASSERT_EQ(run("bsdiff " + old_path + " " + new_path + " " + (dir / "p.bsdiff").string()), 0);
  ASSERT_EQ(run("zstd -q -f --patch-from=" + old_path + " " + new_path + " -o " + (dir / "p.zst").string()), 0);
  // A hand-made patch whose one copy would write 16 MiB from a small extra block.
  Bytes flood = make_bsdiff({{0, 16LL << 20, 0}}, {}, Bytes(16u << 20));
  // Confirms that the 16 MiB of zeros really packed into a small patch; the flood case is about
  // little input asking for much output.
  ASSERT_LT(flood.size(), 64u * 1024);
  struct Case {
    const char* name;
    const Bytes patch;
    PatchFormat format;
    std::uint64_t limit;
    bool fits;
  };
  const std::uint64_t size = v.new_file.size();
  // The limit is inclusive: with a new file of 153600 bytes, a limit of 153600 succeeds and 153599
  // fails. The flood asks for 16 MiB against a limit of 1 MiB.
  const Case cases[] = {
      {"bsdiff at its size", read_file(dir / "p.bsdiff"), PatchFormat::bsdiff, size, true},
      {"bsdiff one byte over", read_file(dir / "p.bsdiff"), PatchFormat::bsdiff, size - 1, false},
      {"bsdiff flood", flood, PatchFormat::bsdiff, 1u << 20, false},
      {"zstd-prefix at its size", read_file(dir / "p.zst"), PatchFormat::zstd_prefix, size, true},
      {"zstd-prefix one byte over", read_file(dir / "p.zst"), PatchFormat::zstd_prefix, size - 1, false},
  };
  for (const auto& c : cases) {
    auto out = apply(v.old_file, c.patch, c.format, 20, dir / "built", c.limit);
    // Checked before the outcome, because a refused patch may leave a partial file and that too
    // must stay within the limit.
    EXPECT_LE(std::filesystem::file_size(dir / "built"), c.limit) << c.name;
    if (c.fits) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(read_file(dir / "built"), v.new_file) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error(), make_error_code(DeltaErrc::output_too_large)) << c.name;
    }
  }
}

// A patched output larger than what is hashed on the caller's thread goes
// through the same hand-over as a large blob.
TEST(ApplyPatch, ALargeZstdPrefixOutputIsWholeAndBounded) {
  TempDir dir;
  // Passes the inline threshold by three whole hand-over chunks and a remainder of 999 bytes, so
  // the last chunk is a partial one.
  Versions v = make_versions(HashingWriter::kInlineOutput + 3 * HashingWriter::kHandOverChunk + 999);
  write_file(dir / "old", v.old_file);
  write_file(dir / "new", v.new_file);
  ASSERT_EQ(run("zstd -q -f --patch-from=" + (dir / "old").string() + " " + (dir / "new").string() + " -o " +
                (dir / "p.zst").string()),
            0);
  const Bytes patch = read_file(dir / "p.zst");
  auto out = apply(v.old_file, patch, PatchFormat::zstd_prefix, 23, dir / "built");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->count, v.new_file.size());
  EXPECT_EQ(out->sha256, Sha256::of(v.new_file));
  EXPECT_TRUE(read_file(dir / "built") == v.new_file);
  // One byte short, so the limit is reached in the last, partial chunk, long after the hand-over
  // began.
  auto over = apply(v.old_file, patch, PatchFormat::zstd_prefix, 23, dir / "over", v.new_file.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), make_error_code(DeltaErrc::output_too_large));
  EXPECT_LE(std::filesystem::file_size(dir / "over"), v.new_file.size() - 1);
}

TEST(ApplyPatch, ZstdPrefixWindowLimitIsTheLargerOfThePlansAnd27) {
  const std::pair<std::uint32_t, std::uint32_t> limits[] = {{0, 27}, {20, 27}, {27, 27}, {28, 28}, {30, 30}, {31, 31}};
  for (auto [plan, limit] : limits) EXPECT_EQ(prefix_window_limit(plan), limit) << plan;

  // A prefix patch whose frame asks for a 2^28 window.
  Versions v = make_versions(64 * 1024);
  // Made through the library because the window has to be forced to 2^28 for a file of only 64
  // KiB. The prefix must be set before the first compress call, and it serves a single frame.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 28);
  ZSTD_CCtx_refPrefix(cctx, v.old_file.data(), v.old_file.size());
  Bytes patch(ZSTD_compressBound(v.new_file.size()) + 64);
  ZSTD_inBuffer in{v.new_file.data(), v.new_file.size(), 0};
  ZSTD_outBuffer o{patch.data(), patch.size(), 0};
  ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);  // keeps the size unknown, the window whole
  // The return value is the number of bytes still to be flushed; 0 means the frame's end has been
  // written.
  while (ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  patch.resize(o.pos);
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, patch.data(), patch.size()), 0u);
  // Without this the refusal below would prove nothing: a frame with a smaller window would pass
  // under a limit of 27.
  ASSERT_EQ(header.windowSize, 1ULL << 28);

  TempDir dir;
  EXPECT_FALSE(apply(v.old_file, patch, PatchFormat::zstd_prefix, 20, dir / "a").has_value());  // limit 27
  auto ok = apply(v.old_file, patch, PatchFormat::zstd_prefix, 28, dir / "b");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(read_file(dir / "b"), v.new_file);
  // 40 is above the largest window log zstd supports, so apply_zstd_prefix returns before it reads
  // the patch, and the code is the decoder's own, not one of zstd's.
  auto refused = apply(v.old_file, patch, PatchFormat::zstd_prefix, 40, dir / "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), make_error_code(DeltaErrc::zstd_window_refused));
}

TEST(ApplyPatch, HandMadeBsdiffFollowsItsTriples) {
  Bytes base = to_bytes("abcdefghij");
  Bytes diff = {std::byte{1}, std::byte{1}, std::byte{0}};  // "bcd" from "abc"
  Bytes extra = to_bytes("XY");
  // add 3 at 0, copy "XY", seek +2 -> position 5; add 0; copy 0.
  Bytes patch = make_bsdiff({{3, 2, 2}, {0, 0, 0}}, diff, extra);
  TempDir dir;
  auto out = apply(base, patch, PatchFormat::bsdiff, 0, dir / "o");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The added bytes are 'a'+1, 'b'+1 and 'c'+0, which gives "bcc"; the two extra bytes follow. The
  // second triple has zero lengths and adds nothing.
  EXPECT_EQ(read_file(dir / "o"), to_bytes("bccXY"));
  // The header's new size is not used: any value gives the same output.
  auto again = apply(base, make_bsdiff({{3, 2, 2}}, diff, extra, 999999), PatchFormat::bsdiff, 0, dir / "p");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(dir / "p"), to_bytes("bccXY"));
}

TEST(ApplyPatch, DamagedBsdiffIsAClearError) {
  Bytes base = random_bytes(1000, 7);
  Bytes diff(100, std::byte{0});
  Bytes extra = random_bytes(50, 8);
  // One triple: add 100 bytes to the start of the base, then copy 50 extra bytes. The header and
  // truncation cases below are damaged copies of this patch.
  Bytes good = make_bsdiff({{100, 50, 0}}, diff, extra);

  // Returns a copy of the good patch with one header number replaced. Offset 8 holds the control
  // block's length and offset 16 the difference block's.
  auto with_header = [&](std::size_t at, std::int64_t value) {
    Bytes p = good;
    put_offset(p.data() + at, value);
    return p;
  };
  Bytes half_triple(30, std::byte{0});  // one triple and 6 bytes more
  struct Case {
    const char* name;
    Bytes patch;
    DeltaErrc expected;
  };
  // Several cases sit right at an edge. Seeking to 1000, the base's end, is allowed, and it is the
  // add of one byte there that fails; 10 forward and 11 back gives position -1. Two lengths or
  // seeks of INT64_MAX would overflow if simply summed. The huge copy is refused because the extra
  // stream has just 50 bytes to give, so its error is that of a short block.
  const Case cases[] = {
      {"empty", {}, DeltaErrc::bsdiff_too_short},
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), DeltaErrc::bsdiff_too_short},
      {"other magic", [&] { Bytes p = good; p[7] = std::byte{'9'}; return p; }(), DeltaErrc::bsdiff_bad_magic},
      {"negative control length", with_header(8, -5), DeltaErrc::bsdiff_bad_header},
      {"negative diff length", with_header(16, -1), DeltaErrc::bsdiff_bad_header},
      {"control past the end", with_header(8, static_cast<std::int64_t>(good.size())), DeltaErrc::bsdiff_bad_header},
      {"blocks past the end", with_header(16, static_cast<std::int64_t>(good.size()) - 40), DeltaErrc::bsdiff_bad_header},
      {"huge lengths", [&] { Bytes p = with_header(8, INT64_MAX); put_offset(p.data() + 16, INT64_MAX); return p; }(),
       DeltaErrc::bsdiff_bad_header},
      {"truncated extra block", Bytes(good.begin(), good.end() - 10), DeltaErrc::bsdiff_block_corrupt},
      {"control ends inside a triple", make_bsdiff({}, diff, extra, 0, &half_triple), DeltaErrc::bsdiff_control_short},
      {"negative add", make_bsdiff({{-1, 0, 0}}, diff, extra), DeltaErrc::bsdiff_negative_length},
      {"negative copy", make_bsdiff({{0, -1, 0}}, diff, extra), DeltaErrc::bsdiff_negative_length},
      {"add past the base end", make_bsdiff({{1001, 0, 0}}, Bytes(1001), extra), DeltaErrc::bsdiff_add_outside_base},
      {"add after a seek past the end", make_bsdiff({{0, 0, 1000}, {1, 0, 0}}, diff, extra),
       DeltaErrc::bsdiff_add_outside_base},
      {"seek before the start", make_bsdiff({{10, 0, -11}}, diff, extra), DeltaErrc::bsdiff_seek_outside},
      {"seek overflow", make_bsdiff({{0, 0, INT64_MAX}, {0, 0, INT64_MAX}}, diff, extra), DeltaErrc::bsdiff_seek_outside},
      {"diff stream runs out", make_bsdiff({{200, 0, 0}}, diff, extra), DeltaErrc::bsdiff_block_short},
      {"extra stream runs out", make_bsdiff({{0, 51, 0}}, diff, extra), DeltaErrc::bsdiff_block_short},
      {"huge copy", make_bsdiff({{0, INT64_MAX, 0}}, diff, extra), DeltaErrc::bsdiff_block_short},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto out = apply(base, c.patch, PatchFormat::bsdiff, 0, dir / "o");
    ASSERT_FALSE(out.has_value()) << c.name;
    // The exact code matters, since a patch rejected by a different check would also count as a
    // failure.
    EXPECT_EQ(out.error(), make_error_code(c.expected)) << c.name << ": " << out.error().message();
  }
  // The undamaged patch is accepted, so the errors above come from the damage and not from the way
  // the patches are built.
  EXPECT_TRUE(apply(base, good, PatchFormat::bsdiff, 0, dir / "o").has_value());
}

// The triples decide how much of each block is used, and leftover bytes are no error. The blocks
// must still be complete bzip2 streams, which the second loop checks.
TEST(ApplyPatch, BsdiffBlocksMayHoldBytesAfterTheControlStreamEnds) {
  Bytes base = random_bytes(1000, 7);
  Bytes diff(100, std::byte{0});
  Bytes extra = random_bytes(50, 8);
  // The difference bytes are all zero, so an add reproduces the base unchanged: expected(10, 5) is
  // the first 10 base bytes followed by the first 5 extra bytes.
  auto expected = [&](std::size_t added, std::size_t copied) {
    Bytes out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(added));
    out.insert(out.end(), extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(copied));
    return out;
  };
  struct Case {
    const char* name;
    Bytes patch;
    Bytes output;
  };
  const Case cases[] = {
      {"every byte used", make_bsdiff({{100, 50, 0}}, diff, extra), expected(100, 50)},
      {"extra bytes left", make_bsdiff({{100, 49, 0}}, diff, extra), expected(100, 49)},
      {"difference bytes left", make_bsdiff({{99, 50, 0}}, diff, extra), expected(99, 50)},
      {"both left", make_bsdiff({{10, 5, 0}}, diff, extra), expected(10, 5)},
      {"no triple", make_bsdiff({}, diff, extra), {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto out = apply(base, c.patch, PatchFormat::bsdiff, 0, dir / "o");
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(read_file(dir / "o"), c.output) << c.name;
  }

  // Cut short, even only in bytes no triple reads, a patch is still refused:
  // the extra block no longer ends as a bzip2 stream does.
  for (const auto& c : cases) {
    // A bzip2 stream ends with a 48-bit marker and a 32-bit checksum, 10 bytes in all. These cuts
    // damage just that ending and leave the compressed data whole, so the error cannot come from
    // missing content.
    for (std::size_t cut : {1, 4, 10}) {
      Bytes shorter(c.patch.begin(), c.patch.end() - static_cast<std::ptrdiff_t>(cut));
      auto out = apply(base, shorter, PatchFormat::bsdiff, 0, dir / "o");
      ASSERT_FALSE(out.has_value()) << c.name << " cut by " << cut;
      EXPECT_EQ(out.error(), make_error_code(DeltaErrc::bsdiff_block_corrupt)) << c.name << " cut by " << cut;
    }
  }
}

TEST(ApplyPatch, DamagedZstdPrefixIsAnError) {
  TempDir dir;
  Versions v = make_versions(50 * 1024);
  write_file(dir / "old", v.old_file);
  write_file(dir / "new", v.new_file);
  ASSERT_EQ(run("zstd -q -f --patch-from=" + (dir / "old").string() + " " + (dir / "new").string() + " -o " +
                (dir / "p.zst").string()),
            0);
  Bytes patch = read_file(dir / "p.zst");
  // The zstd tool ends a frame with a 4-byte checksum, so 3 bytes fewer cut into that alone. The
  // content may already be decoded by then, yet the frame is incomplete and must be refused.
  Bytes cut(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(patch.size() - 3));
  EXPECT_FALSE(apply(v.old_file, cut, PatchFormat::zstd_prefix, 0, dir / "o").has_value());
  // Against another base the patch decodes to other bytes (or fails); never the new file.
  Bytes other = random_bytes(v.old_file.size(), 99);
  auto wrong = apply(other, patch, PatchFormat::zstd_prefix, 0, dir / "o");
  // Failing is an equally good outcome, so the digest is compared only if there is one.
  if (wrong) {
    EXPECT_NE(wrong->sha256, Sha256::of(v.new_file));
  }
}

}  // namespace
