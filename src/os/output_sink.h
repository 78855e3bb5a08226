// Where a run's output goes: a file, standard output, a string. The output
// buffer (format/output_buffer.h) gathers bytes and hands them to a sink in
// big blocks; the files of os/files.h are sinks.
#pragma once

#include <string>
#include <string_view>

namespace natjoin {

// Where the bytes go. write() takes all of them or throws.
class output_sink {
 public:
  virtual ~output_sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Gathers everything written into a string; for tests and in-memory runs.
class string_sink : public output_sink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

}  // namespace natjoin
