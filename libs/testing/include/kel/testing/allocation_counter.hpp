#pragma once
// Counts the bytes that a test program asks of operator new, for tests that
// bound how much memory an operation takes. Linking kel_testing_allocations
// replaces the program's global operator new and delete.

#include <cstddef>

namespace kel::test {

// Bytes requested through operator new since the program started.
std::size_t allocated_bytes();

}  // namespace kel::test
