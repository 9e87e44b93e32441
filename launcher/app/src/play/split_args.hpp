#pragma once
// The user's launch-argument text of a game, split into arguments.

#include <string>
#include <string_view>
#include <vector>

namespace kel::launcher {

// Words separated by Unicode white space; a double or single quote groups
// everything up to the same quote into the word (the quotes are dropped, an
// empty pair gives an empty word, an unclosed quote runs to the end). There
// is no escape character: a backslash is an ordinary character.
std::vector<std::string> split_args(std::string_view text);

}  // namespace kel::launcher
