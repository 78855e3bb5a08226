// The console around a run: whether standard error is a terminal (where the
// progress line is redrawn) and how wide it is, the pause once the output is complete, and the
// file-size signal that would otherwise end a run unseen. Each has its POSIX
// and its Windows half in terminal.cc.
#pragma once

namespace natjoin {

// Whether standard error is a terminal, where a progress line is redrawn.
bool standard_error_is_terminal();

// The width in columns of the terminal on standard error, asked anew on each
// call (the user may resize it): ioctl TIOCGWINSZ, or on Windows the
// console's window. 80 (unknown_terminal_columns) when standard error is no
// terminal or the terminal reports no width, as a pseudo-terminal whose
// size nobody set does.
inline constexpr unsigned unknown_terminal_columns = 80;
unsigned standard_error_columns();

// Makes a write past the file size limit fail (EFBIG) rather than raise
// SIGXFSZ, where the host has that signal.
void ignore_file_size_signal();

// Waits for the user once the output is complete: on Windows through the
// command interpreter's PAUSE, only when standard input, standard output and
// standard error are all consoles; elsewhere by asking for Enter on standard
// error, only when standard input and standard error are both terminals.
// The caller decides beforehand whether a pause is wanted at all (--no-pause,
// a stream as a path).
void pause_step();

}  // namespace natjoin
