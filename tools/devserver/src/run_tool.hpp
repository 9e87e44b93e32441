#pragma once
// Runs an external program (bsdiff, zstd) without a shell and waits for it.

#include <expected>
#include <string>
#include <vector>

namespace kel::devserver {

// Runs argv[0] found on PATH with the given arguments; its output goes to
// /dev/null. Fails with a text naming the program and how it ended.
std::expected<void, std::string> run_tool(const std::vector<std::string>& argv);

}  // namespace kel::devserver
