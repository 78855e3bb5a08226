// Times the CSV and TSV reader alone, on a file, and prints its speed:
//
//   cmake --build build --target csv_read
//   build/csv_read FILE [csv|tsv] [THREADS] [REPEATS]
//
// Built only on demand (never by the default build, never a test). The file
// is mapped once; each repeat reads it whole into a relation, and the best
// repeat's time gives MB/s (10^6 bytes per second).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/workers.h"
#include "format/csv_reader.h"
#include "os/files.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: csv_read FILE [csv|tsv] [THREADS] [REPEATS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const bool tsv = argc > 2 && std::string(argv[2]) == "tsv";
  const std::size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  const natjoin::input_file file = natjoin::read_input_file(path);
  const natjoin::csv_source source{tsv ? natjoin::tsv_delimiter : natjoin::csv_delimiter, path,
                                   "bench"};
  natjoin::workers pool(std::max<std::size_t>(threads, 1));
  double best = 1e30;
  std::size_t rows = 0;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    const natjoin::csv_relation relation = natjoin::read_csv(file.bytes, source, pool);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    rows = relation.record.row_count();
  }
  const double megabytes = static_cast<double>(file.bytes.view().size()) / 1e6;
  std::printf("%s: %zu rows, %.1f MB, %zu threads: best %.3f s, %.0f MB/s\n", path.c_str(), rows,
              megabytes, threads, best, megabytes / best);
  return 0;
}
