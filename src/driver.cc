#include "driver.h"

#include "line_reader.h"
#include "mytype.h"
#include "text_format.h"

namespace natjoin {

void run(std::string_view input, std::shared_ptr<const void> storage, output_sink& sink,
         bool padded) {
  line_reader in(input, std::move(storage), padded);
  output_buffer out(sink);
  mytype first;
  mytype second;
  mytype running;

  first.read_command(in);
  first.write_command(out);
  // The command text never changes, so the count is taken once.
  const std::size_t relations = first.comma(first.command()) + 1;
  first.read_line(in);  // the second line, which nothing uses
  first.read_and_write_relation(in, out);
  running = first.join(second);
  // From here on only the running result needs the first relation.
  first.clear();

  for (std::size_t position = 2; position <= relations; ++position) {
    second.read_and_write_relation(in, out);
    // A relation without columns leaves the running result as it is, so the
    // join is skipped: a command line promising millions of missing
    // relations stays linear.
    if (!second.columns.empty()) {
      if (position == relations) {
        // The last join is written as its rows are found, never built.
        running.write_join(second, out);
        out.flush();
        return;
      }
      running = running.join(std::move(second));
    }
    second.clear();
  }
  running.write_relation(out);
  out.flush();
}

std::string run_to_string(std::string input) {
  const std::size_t size = input.size();
  input.append(input_padding, '\0');
  const auto text = std::make_shared<const std::string>(std::move(input));
  string_sink sink;
  run(std::string_view(*text).substr(0, size), text, sink, true);
  return std::move(sink.text);
}

}  // namespace natjoin
