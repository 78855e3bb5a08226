// The console around a run: the standard streams kept open, whether standard
// error is a terminal (where the progress line is redrawn) and how wide it
// is, and the pause once the output is complete. Each has its POSIX and its
// Windows half, in terminal_posix.cc and terminal_windows.cc, of which CMake
// builds the host's.
#pragma once

#include <functional>

namespace natjoin {

// Opens each of descriptors 0, 1 and 2 that the run was started without on
// /dev/null, before anything else is opened: else the next file opened
// (the output being written beside OUTPUT) would take its number, and what
// is meant for that stream (the progress line, a message) would go into
// it. Each is opened for the other direction than its stream's (standard
// input for writing, the others for reading), so that a use of a stream
// that was closed fails as it did before, and nothing is read from or
// written to /dev/null in its place. Throws file_error "cannot open
// '/dev/null': REASON" when it cannot. (Nothing on Windows.)
void open_closed_standard_streams();

// Whether standard error is a terminal, where a progress line is redrawn.
bool standard_error_is_terminal();

// The width in columns of the terminal on standard error, asked anew on each
// call (the user may resize it): ioctl TIOCGWINSZ, or on Windows the
// console's window. 80 (unknown_terminal_columns) when standard error is no
// terminal or the terminal reports no width, as a pseudo-terminal whose
// size nobody set does.
inline constexpr unsigned unknown_terminal_columns = 80;
unsigned standard_error_columns();

// Whether `descriptor` is the terminal standard error is on, so that what is
// written to it lands where the progress line is drawn: on POSIX hosts both
// are terminals of one device (fstat's st_rdev); on Windows both are
// consoles (a process has one console at most).
bool shares_standard_error_terminal(int descriptor);

// `before` is called once, before the first byte an output_file or
// standard_output writes to that terminal (before_terminal_output), on the
// thread that writes it: the progress line is erased there and not drawn
// again. Replaced by the next call; set_before_terminal_output({}) removes
// it, waiting for a call under way to end.
void set_before_terminal_output(std::function<void()> before);
void before_terminal_output();

// Waits for the user once the output is complete: on Windows through the
// command interpreter's PAUSE, only when standard input, standard output and
// standard error are all consoles; elsewhere by asking for Enter on standard
// error, only when standard input and standard error are both terminals.
// The caller decides beforehand whether a pause is wanted at all (--pause,
// --no-pause, pauses_by_default, a stream as a path).
void pause_step();

// Whether a run pauses when neither --pause nor --no-pause is given: on
// Windows, where a console window opened for the run closes with it, it
// does; in POSIX shells, where a tool that waits stops every loop and
// script, it does not.
#ifdef _WIN32
inline constexpr bool pauses_by_default = true;
#else
inline constexpr bool pauses_by_default = false;
#endif

}  // namespace natjoin
