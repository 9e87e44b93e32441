/*
 * Hands the process to launcher_main and returns its result as the exit status.
 */
#include "kel/launcher/startup.hpp"

int main() { return kel::launcher::launcher_main(); }
