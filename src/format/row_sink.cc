#include "format/row_sink.h"

#include "common/progress.h"

namespace natjoin {

void row_cursor::report_progress() {
  next_report_ = values_read_ + values_between_reports;
  run_progress::shared().input_read(in_.position());
}

void row_sink::take(mytype&, std::span<text_column* const> columns, row_cursor& rows) {
  while (rows.next([columns](std::size_t place, std::string_view value, bool cut) {
    put(*columns[place], value, cut);
  })) {
  }
}

}  // namespace natjoin
