#pragma once

namespace dudirid {

// The program as sudo's password helper (sudo -A, see run_cmd): sudo starts
// it with its prompt as the one argument, and the program has put the
// address of that sudo call's gate in ASKPASS_COMMAND_VAR. Both must hold, so
// an ordinary start, which gets no such variable, never lands here.
bool is_askpass_start(int argc, char** argv);

// Shows the "Administrator password" dialog and never the main window, and
// only for a sudo that a running instance started and waits for (its gate
// says the command); any other caller gets no window and status 1. On
// OK the password and a line feed go to standard output, for sudo, and
// nothing else does; returns 0. Cancel or closing the dialog prints nothing
// and returns 1.
int run_askpass(int argc, char** argv);

}  // namespace dudirid
