#include "spill/row_targets.h"

#include "common/progress.h"
#include "spill/spilled_relation.h"

namespace natjoin {

void written_rows::write() {
  const std::size_t count = rows_ * width_;
  for (std::size_t at = 0; at < count; ++at) {
    if (const char* start = spill_space::cut_start(batch_[at])) __builtin_prefetch(start);
  }
  for (std::size_t at = 0; at < count; at += width_)
    write_row_line(space_, batch_.data() + at, width_, out_, format_);
  run_progress::shared().rows_written(rows_);
  rows_ = 0;
}

}  // namespace natjoin
