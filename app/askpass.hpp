#pragma once

namespace dudirid {

// The program as sudo's password helper (sudo -A, see run_cmd): sudo starts
// it with its prompt as the one argument, and the program has put the
// command in ASKPASS_COMMAND_VAR for that one sudo call. Both must hold, so
// an ordinary start, which gets no such variable, never lands here.
bool is_askpass_start(int argc, char** argv);

// Shows the "Administrator password" dialog and never the main window. On
// OK the password and a line feed go to standard output, for sudo, and
// nothing else does; returns 0. Cancel or closing the dialog prints nothing
// and returns 1.
int run_askpass(int argc, char** argv);

}  // namespace dudirid
