// A shared library that lives in a folder of its own, found only through
// LD_LIBRARY_PATH.
extern "C" int kel_private_library_answer() { return 42; }
