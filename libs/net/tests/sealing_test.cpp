/*
 * Checks datagram encryption and the replay filter at three levels: the raw AEAD calls against a
 * published vector, sealed frames against bytes assembled by hand, and the replay window against
 * tables of sequence numbers. In the frame tests write_frame_header first fills a datagram and
 * seal_frame then appends ciphertext and tag to it; where a frame is opened again, parse_datagram
 * yields the body that open_sealed takes. The frame tests share one key, so only side, frame type,
 * connection id and sequence number tell their frames apart.
 */
#include "kel/net/sealing.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "kel/net/replay_window.hpp"

namespace kel::net {
namespace {

using testing::hex;
using testing::operator+;

// Shorter input leaves the remaining key bytes zero. The copy has no bound of its own, so callers
// must pass at most 32 bytes.
ConnKey key_of(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 32> k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return ConnKey(k);
}

std::array<std::uint8_t, 12> nonce_of(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 12> n{};
  std::copy(bytes.begin(), bytes.end(), n.begin());
  return n;
}

// RFC 8439, section 2.8.2.
TEST(Aead, MatchesTheRfcVector) {
  ConnKey key = key_of(hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  auto nonce = nonce_of(hex("070000004041424344454647"));
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  std::vector<std::uint8_t> plain(text.begin(), text.end());
  // The expected output is the ciphertext, as long as the text, followed by the 16-byte tag that
  // starts at 1ae10b59.
  auto want = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec6"
      "4b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  Datagram out;
  aead_seal(key, nonce, aad, plain, out);
  EXPECT_EQ(out, want);
  auto opened = aead_open(key, nonce, aad, want);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Flipping one bit of the first ciphertext byte must make the tag check fail, so opening yields
  // nothing rather than altered text.
  want[0] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, aad, want));
}

const ConnKey kKey = key_of(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));

// A frame sealed by side 0 against the nonce and associated data laid out
// by hand from the datagram table.
TEST(FrameSealing, UsesTheSideSeqNonceAndTypeConnIdData) {
  FrameCipher side0(kKey, 0);
  std::vector<std::uint8_t> payload{'h', 'i'};
  Datagram frame = write_frame_header(0x1122334455667788, true, 0, FrameType::data, 5, payload.size());
  seal_frame(side0, FrameType::data, 0x1122334455667788, 5, payload, frame);
  // The relayed header takes 20 bytes: two leading bytes, 8 of connection id, side, frame type and
  // 8 of sequence number. Two payload bytes and the 16-byte tag follow.
  ASSERT_EQ(frame.size(), 20u + 2 + 16);

  Datagram by_hand;
  // The nonce is three zero bytes, the side and the big-endian sequence number, 12 bytes in all.
  // The associated data is the frame type followed by the connection id, which binds both to the
  // tag.
  aead_seal(kKey, nonce_of(hex("000000 00 0000000000000005")), hex("10 1122334455667788"), payload, by_hand);
  EXPECT_EQ(hex("c3 03 1122334455667788 00 10 0000000000000005") + by_hand, frame);

  // Side 1 seals with its own byte in the nonce.
  FrameCipher side1(kKey, 1);
  // A direct frame has no side byte, and its type stands in the second byte, so the header is 18
  // bytes. The side still enters the nonce.
  Datagram pong = write_frame_header(9, false, 1, FrameType::pong, 2, 8);
  seal_frame(side1, FrameType::pong, 9, 2, hex("0000000000000001"), pong);
  Datagram hand2;
  aead_seal(kKey, nonce_of(hex("000000 01 0000000000000002")), hex("12 0000000000000009"), hex("0000000000000001"),
            hand2);
  EXPECT_EQ(hex("c3 12 0000000000000009 0000000000000002") + hand2, pong);
}

TEST(FrameSealing, OpensOnlyAtThePeerAndOnlyUnchanged) {
  FrameCipher sender(kKey, 0), receiver(kKey, 1), same_side(kKey, 0);
  std::vector<std::uint8_t> payload{1, 2, 3, 4};
  Datagram frame = write_frame_header(42, true, 0, FrameType::data, 7, payload.size());
  seal_frame(sender, FrameType::data, 42, 7, payload, frame);

  auto parsed = parse_datagram(frame);
  ASSERT_TRUE(parsed);
  auto body = std::get<ParsedRelayedFromClient>(*parsed).body;
  auto opened = open_sealed(receiver, FrameType::data, 42, 7, body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, payload);
  // A receiver builds the nonce with the other side's byte, so a cipher of the sender's own side
  // cannot open the frame. This also stops a frame reflected to its sender.
  EXPECT_FALSE(open_sealed(same_side, FrameType::data, 42, 7, body));

  // Each changed input fails: conn_id, seq, frame type, ciphertext, tag.
  EXPECT_FALSE(open_sealed(receiver, FrameType::data, 42 ^ 1, 7, body));
  // Bit 40 lies in the upper half of the sequence number, so this fails only if the nonce carries
  // more than the low 32 bits.
  EXPECT_FALSE(open_sealed(receiver, FrameType::data, 42, 7 ^ (1ull << 40), body));
  EXPECT_FALSE(open_sealed(receiver, FrameType::ping, 42, 7, body));
  // With a 20-byte header and 4 payload bytes, offsets 20 and 23 are the first and last ciphertext
  // bytes, and the final offset, 39, is the last tag byte.
  for (std::size_t at : {std::size_t{20}, std::size_t{23}, frame.size() - 1}) {
    Datagram bad = frame;
    bad[at] ^= 0x80;
    auto bad_body = ByteView(bad).subspan(20);
    EXPECT_FALSE(open_sealed(receiver, FrameType::data, 42, 7, bad_body)) << at;
  }
  // Fifteen bytes cannot even hold the 16-byte tag, so the length has to be refused before any
  // decryption.
  EXPECT_FALSE(open_sealed(receiver, FrameType::data, 42, 7, body.first(15)));

  // The relay turns type 3 into 131 and leaves the rest alone: it still opens.
  Datagram forwarded = frame;
  forwarded[1] = msg::kRelayedToClient;
  auto to_client = std::get<ParsedRelayedToClient>(*parse_datagram(forwarded));
  EXPECT_TRUE(open_sealed(receiver, to_client.frame_type, 42, to_client.seq, to_client.body));
}

// Runs the direction opposite to the test above, side 1 to side 0, with direct frames. An empty
// payload still gives a 16-byte body, the tag alone, and must open to an empty result rather than
// to a failure.
TEST(FrameSealing, EmptyAndFullPayloads) {
  FrameCipher a(kKey, 1), b(kKey, 0);
  for (std::size_t n : {std::size_t{0}, kMaxPayload}) {
    std::vector<std::uint8_t> payload(n, 0x5a);
    Datagram d = write_frame_header(1, false, 1, FrameType::data, 1, n);
    seal_frame(a, FrameType::data, 1, 1, payload, d);
    EXPECT_EQ(d.size(), 18 + n + 16);
    auto body = std::get<ParsedDirect>(*parse_datagram(d)).body;
    auto opened = open_sealed(b, FrameType::data, 1, 1, body);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
  }
}

struct ReplayStep {
  std::uint64_t seq;
  ReplayWindow::Verdict want;
};

// The window covers the highest accepted number and the 127 below it: after 200, 73 is still
// accepted and 72 is too old. Zero has its own verdict whatever the window's position, and the
// last run checks that the arithmetic holds at the top of the 64-bit range. Each run starts with a
// fresh window, while its steps build on each other.
TEST(ReplayWindow, Table) {
  using V = ReplayWindow::Verdict;
  const std::vector<std::vector<ReplayStep>> runs = {
      {{0, V::zero}, {1, V::accepted}, {1, V::repeat}, {0, V::zero}},
      {{200, V::accepted}, {73, V::accepted}, {73, V::repeat}, {72, V::too_old}, {0, V::zero},
       {1000, V::accepted}, {999, V::accepted}, {200, V::too_old}, {1000, V::repeat}},
      // A jump of 127 keeps the old highest inside the window, 128 pushes it out.
      {{5, V::accepted}, {132, V::accepted}, {5, V::repeat}, {4, V::too_old}, {6, V::accepted}, {260, V::accepted}, {132, V::too_old}},
      {{10, V::accepted}, {3, V::accepted}, {11, V::accepted}, {3, V::repeat}, {10, V::repeat}, {9, V::accepted}},
      {{~0ull, V::accepted}, {~0ull, V::repeat}, {~0ull - 127, V::accepted}, {~0ull - 128, V::too_old}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    ReplayWindow w;
    for (std::size_t i = 0; i < runs[r].size(); ++i)
      EXPECT_EQ(w.check(runs[r][i].seq), runs[r][i].want) << "run " << r << " step " << i << " seq " << runs[r][i].seq;
  }
}

}  // namespace
}  // namespace kel::net
