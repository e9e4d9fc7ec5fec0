// The program's entry point; cli_main reads the command line itself.
#include "app/cli.hpp"

#ifdef _WIN32
int wmain(int, wchar_t**) { return norva::cli_main(); }
#else
int main() { return norva::cli_main(); }
#endif
