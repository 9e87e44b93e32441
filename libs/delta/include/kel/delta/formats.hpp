#pragma once
// How a stored object is encoded: the decoder's own view of the plan's
// encodings, so that this library needs nothing of the server client.

namespace kel::delta {

enum class Compression { zstd, none };
enum class PatchFormat { zstd_prefix, bsdiff };

}  // namespace kel::delta
