#pragma once
// What the power-cut volume and its disk process say to each other over the
// disk's control socket: one request byte, one answer.

namespace kel::test_support::power_cut {

// Cut the power; answered with kCutDone once no later write can reach the image.
inline constexpr char kCut = 'c';
inline constexpr char kCutDone = 'k';
// Counts so far, answered as one line of text and the socket's end:
// "writes W flushes F unflushed U lost L kept K cut 0|1".
inline constexpr char kCounts = 's';

}  // namespace kel::test_support::power_cut
