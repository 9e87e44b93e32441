#pragma once
// Temporary folders and whole-file helpers for the launcher's tests.

#include "kel/testing/temp_dir.hpp"

namespace kel::test {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

}  // namespace kel::test
