#pragma once
// Whether a release's version is newer than the running launcher's.

#include <string_view>

namespace kel::launcher {

// Every leading lower-case "v" is dropped, the text is split at ".", "-" and
// "+", and the leading pieces that are plain decimal numbers are compared as
// a list of numbers (a longer list wins on an equal prefix). "0.1.0-beta" is
// therefore 0.1.0, and "V1" is no number at all.
bool version_newer(std::string_view candidate, std::string_view current);

}  // namespace kel::launcher
