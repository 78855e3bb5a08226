// The progress line: what run_progress records, drawn on standard error by a
// thread of its own while a run lasts. It belongs to the command line, which
// alone knows whether standard error is a terminal and what the user asked.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "os/threads.h"

namespace natjoin {

// Shows run_progress on standard error from a thread of its own while it
// lives. On a terminal: from the first second on, one line redrawn ten
// times a second, and at once (at most every 20 ms) when the run goes on
// to another step, so that a short step shows too; never wider than the
// terminal (a line that wrapped would leave a stale copy at each redraw),
// erased when the run ends, or before the first byte of output that goes to
// that terminal, and then not drawn again. Elsewhere (`redraw` false, for
// logs): one line a second, each ended, in full. When the host will not
// start the thread, there is no line, and the run goes on.
class progress_line {
 public:
  progress_line(std::FILE* to, bool redraw);
  ~progress_line();
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

 private:
  void show();
  // Stops the thread and erases the line; from any thread, at most once
  // taking effect.
  void end();

  std::FILE* to_;
  bool redraw_;
  // lock_ guards stopping_ and stepped_; the thread writes without it.
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool stepped_ = false;
  std::once_flag ended_;
  // Written by the thread, read once it has been joined.
  bool shown_ = false;
  os_thread thread_;
};

}  // namespace natjoin
