// What the entry point asks of the system before anything else: the process's
// command line, and a console to print to.
#pragma once

#include <string>

namespace norva {

// The command line the process was started with, as Windows gives it: one
// text with the program first. (Linux stand-in: the arguments, each quoted
// as one Windows argument, behind the program name "norva".)
std::u16string process_command_line();

// Lets the process print on the console of the process that started it. A
// standard output or error that was handed down (a pipe or a file) is
// written to as it is; the others go to that console when one can be
// attached. A failure is ignored: the text is then lost. Text goes out
// byte for byte, without turning line feeds into CR LF. (Linux: nothing to
// do, the standard streams are always inherited.)
void attach_parent_console();

}  // namespace norva
