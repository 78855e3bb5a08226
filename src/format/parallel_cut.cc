// A relation's rows taken at once, on every thread, when they are all their
// own written form (row_cursor::take_written_rows, declared in row_sink.h),
// or the first of them, as many as fit (take_written_prefix).
//
// Three phases: a scan over stretches of the rows, sixteen bytes at a time,
// that finds the line ending the relation and counts each stretch's line
// feeds; the count, which gives each stretch's first row its number and
// picks the stretches whose rows are taken; and the cut, each stretch's rows
// cut into the columns on a thread of its own by the cutting rule, each
// value at its row's place. A row of any other form ends the attempt, and
// the reader takes the relation row by row.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/workers.h"
#include "format/cut.h"
#include "format/row_sink.h"
#include "format/text_format.h"

namespace natjoin {

namespace {

// A stretch of the rows of a relation, as a first look over it finds it:
// its line feeds, and the first line in it that may end the relation (an
// empty one, or one that starts with a carriage return), if any. The feeds
// are those before that line.
struct stretch {
  const char* from = nullptr;
  const char* to = nullptr;
  std::size_t feeds = 0;
  const char* stop = nullptr;
};

// Looks over [at, to) of the stretch a byte at a time; `after_feed` says
// that a line feed comes right before `at`.
void look_over_bytes(stretch& part, const char* at, const char* to, bool after_feed) {
  for (; at < to; ++at) {
    if (after_feed && (*at == line_feed || *at == carriage_return)) {
      part.stop = at;
      return;
    }
    after_feed = *at == line_feed;
    part.feeds += after_feed ? 1 : 0;
  }
}

// Looks over [part.from, part.to); `after_feed` says that a line feed comes
// right before it. Sixteen bytes at a time where the processor has SSE2 (as
// every x86-64 one has): each block is compared with the one a byte before
// it, so that a line ending the relation is found at once, and its line
// feeds are counted in bytes, summed every 255 blocks.
void look_over(stretch& part, bool after_feed) {
  const char* at = part.from;
#if defined(__SSE2__)
  if (part.to - at > 16) {
    look_over_bytes(part, at, at + 1, after_feed);
    if (part.stop != nullptr) return;
    ++at;
    const __m128i feed = _mm_set1_epi8(line_feed);
    const __m128i carriage = _mm_set1_epi8(carriage_return);
    const __m128i zero = _mm_setzero_si128();
    while (part.to - at >= 16) {
      __m128i counts = zero;
      for (int block = 0; block < 255 && part.to - at >= 16; ++block, at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
        const __m128i fed = _mm_cmpeq_epi8(bytes, feed);
        const __m128i stops = _mm_and_si128(_mm_cmpeq_epi8(before, feed),
                                            _mm_or_si128(fed, _mm_cmpeq_epi8(bytes, carriage)));
        if (_mm_movemask_epi8(stops) != 0) {
          // The block with the end is looked at byte by byte.
          part.feeds += static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_add_epi32(
              _mm_sad_epu8(counts, zero), _mm_srli_si128(_mm_sad_epu8(counts, zero), 8))));
          return look_over_bytes(part, at, part.to, at[-1] == line_feed);
        }
        counts = _mm_sub_epi8(counts, fed);
      }
      const __m128i sums = _mm_sad_epu8(counts, zero);
      part.feeds +=
          static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_add_epi32(sums, _mm_srli_si128(sums, 8))));
    }
    after_feed = at[-1] == line_feed;
  }
#endif
  look_over_bytes(part, at, part.to, after_feed);
}

// Cuts the row at `row` into `width` values by the rule, as the reader cuts a
// row the line reader gives, calling take(place, start, length) for each,
// and returns the start of the next line; or returns null when the row is
// not its own written form (a value missing or dropped, a carriage return
// before its line feed, a row of one attribute that starts with a blank or a
// carriage return) or holds a value that is not kept by its start.
template <typename take_function>
[[gnu::always_inline]] inline const char* cut_written_row(const char* row, std::size_t width,
                                                          take_function&& take) {
  if (width == 1 && (*row == item_blank || *row == carriage_return)) return nullptr;
  for (std::size_t place = 0; place < width; ++place) {
    // The value's separator, the first "," or line feed, is its end: no
    // carriage return comes before a line feed in the row.
    const std::size_t length = cut_length(row);
    if (!found_again(length)) return nullptr;
    const char separator = place + 1 < width ? value_separator : line_feed;
    if (row[length] != separator) return nullptr;
    take(place, row, length);
    row += length + 1;
  }
  return row;
}

// The stretches of a relation's rows from `start`, and the line that ends
// them.
struct stretches {
  std::vector<stretch> parts;
  const char* stop = nullptr;
  // The look stopped before the relation's end: past the rows that could
  // be taken at once (no stop then).
  bool cut_short = false;
};

// The scan: where the relation's rows end and where each stretch's rows
// start. One stretch is looked at first, then a few on every thread at a
// time, so that a small relation costs a look at little more than itself;
// the look stops once it has seen more than `most_rows` line feeds, or more
// bytes than a column's offsets reach, as no rows past those are taken.
stretches look_for_the_end(const char* start, const char* end, workers& pool,
                           std::size_t most_rows) {
  const std::size_t grain = pool.grain().cut_bytes;
  stretches found;
  std::vector<stretch>& parts = found.parts;
  std::size_t round = 1;
  std::size_t feeds = 0;
  for (const char* from = start; found.stop == nullptr && from < end; round = pool.size() * 2) {
    if (feeds > most_rows || !text_column::cut_reaches(static_cast<std::size_t>(from - start))) {
      found.cut_short = true;
      return found;
    }
    const std::size_t first = parts.size();
    for (std::size_t part = 0; part < round && from < end; ++part) {
      const char* const to = static_cast<std::size_t>(end - from) > grain ? from + grain : end;
      parts.push_back({from, to});
      from = to;
    }
    pool.run(parts.size() - first, [&parts, first, start](std::size_t task) {
      stretch& part = parts[first + task];
      look_over(part, part.from != start && part.from[-1] == line_feed);
    });
    for (std::size_t part = first; part < parts.size(); ++part) {
      feeds += parts[part].feeds;
      if (parts[part].stop != nullptr) {
        found.stop = parts[part].stop;
        parts.resize(part + 1);
        break;
      }
    }
  }
  if (found.stop == nullptr) {
    // No line ends the relation: its rows run to the last line feed (the
    // first row's, at least), past which a last line without one is next's
    // to read.
    found.stop = end;
    while (found.stop[-1] != line_feed) --found.stop;
  }
  return found;
}

// The count: the rows before each stretch's first, and in all.
std::size_t count_rows(const std::vector<stretch>& parts, std::vector<std::size_t>& rows_before) {
  rows_before.resize(parts.size());
  std::size_t rows = 0;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    rows_before[part] = rows;
    rows += parts[part].feeds;
  }
  return rows;
}

// The rows to take from `start`: all of them up to found.stop when their
// offsets fit `most_rows` and reach them; with `prefix`, else the rows that
// start in as many first stretches as fit, which then end found, at the
// first row start of the stretch after them. None when even the first
// stretch's rows do not fit.
std::size_t rows_to_take(stretches& found, const char* start, std::size_t most_rows, bool prefix,
                         std::vector<std::size_t>& rows_before) {
  const std::size_t rows = count_rows(found.parts, rows_before);
  if (!found.cut_short && rows <= most_rows &&
      text_column::cut_reaches(static_cast<std::size_t>(found.stop - start))) {
    return rows;
  }
  if (!prefix) return 0;
  // A row that a stretch cuts in two ends within the bytes looked at, or
  // ends no prefix.
  const char* const looked_to = found.parts.back().to;
  for (std::size_t part = found.parts.size(); part-- > 1;) {
    const char* next = found.parts[part].from;
    std::size_t taken = rows_before[part];
    if (next[-1] != line_feed) {
      const void* const feed =
          std::memchr(next, line_feed, static_cast<std::size_t>(looked_to - next));
      if (feed == nullptr) continue;
      next = static_cast<const char*>(feed) + 1;
      ++taken;
    }
    if (taken <= most_rows && text_column::cut_reaches(static_cast<std::size_t>(next - start))) {
      found.parts.resize(part);
      found.stop = next;
      return taken;
    }
  }
  return 0;
}

// The cut of one stretch's rows into `offsets`, each value at its row's
// place, noting each column's longest value in `longest`; false when a row
// is not its own written form.
bool cut_stretch(const stretches& found, std::size_t task, std::size_t number, std::size_t width,
                 const std::vector<const char*>& bases, const std::vector<std::uint32_t*>& offsets,
                 std::size_t* longest) {
  const stretch& part = found.parts[task];
  const char* row = part.from;
  const char* const last = std::min(part.to, found.stop);
  if (task != 0 && part.from[-1] != line_feed) {
    // The stretch's first row starts after its first line feed.
    const void* feed =
        row < last ? std::memchr(row, line_feed, static_cast<std::size_t>(last - row)) : nullptr;
    if (feed == nullptr) return true;
    row = static_cast<const char*>(feed) + 1;
    ++number;
  }
  while (row < last) {
    row =
        cut_written_row(row, width, [&](std::size_t place, const char* value, std::size_t length) {
          offsets[place][number] = static_cast<std::uint32_t>(value - bases[place]);
          longest[place] = std::max(longest[place], length);
        });
    if (row == nullptr) return false;
    ++number;
  }
  return true;
}

// The cut: the first row's values are the columns' bases; then every
// stretch's rows are cut on a thread of their own. False, with the columns
// left empty, when a row is not its own written form.
bool cut_rows(std::span<text_column* const> columns, workers& pool, const stretches& found,
              const std::vector<std::size_t>& rows_before, std::size_t rows) {
  const std::size_t width = columns.size();
  const char* const start = found.parts.front().from;
  std::vector<const char*> bases(width);
  if (cut_written_row(start, width, [&bases](std::size_t place, const char* value, std::size_t) {
        bases[place] = value;
      }) == nullptr) {
    return false;
  }
  std::vector<std::uint32_t*> offsets(width);
  for (std::size_t place = 0; place < width; ++place) {
    offsets[place] = columns[place]->start_cuts(bases[place], rows);
  }
  std::vector<std::size_t> longest(found.parts.size() * width);
  std::atomic<bool> failed = false;
  pool.run(found.parts.size(), [&](std::size_t task) {
    if (!cut_stretch(found, task, rows_before[task], width, bases, offsets,
                     longest.data() + task * width)) {
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load(std::memory_order_relaxed)) {
    for (text_column* column : columns) *column = text_column(column->storage());
    return false;
  }
  for (std::size_t place = 0; place < width; ++place) {
    std::size_t most = 0;
    for (std::size_t part = 0; part < found.parts.size(); ++part) {
      most = std::max(most, longest[part * width + place]);
    }
    columns[place]->end_cuts(most);
  }
  return true;
}

}  // namespace

std::size_t row_cursor::take_written(std::span<text_column* const> columns, workers& pool,
                                     std::uint64_t most_bytes, bool prefix) {
  // The input's bytes are a row's written form only where a line end is
  // written as a bare line feed.
  if constexpr (line_end.size() != 1) return 0;
  if (!padded_ || row_.empty() || !in_.line_feed_follows() ||
      row_.data()[row_.size()] != line_feed || width_ == 0 || columns.size() != width_) {
    return 0;
  }
  for (const text_column* column : columns) {
    if (!column->empty()) return 0;
  }
  const char* const start = row_.data();
  const std::string_view unread = in_.unread();
  const std::size_t most_rows = most_bytes / sizeof(std::uint32_t) / width_;
  stretches found = look_for_the_end(start, unread.data() + unread.size(), pool, most_rows);
  std::vector<std::size_t> rows_before;
  const std::size_t rows = rows_to_take(found, start, most_rows, prefix, rows_before);
  if (rows == 0 || !cut_rows(columns, pool, found, rows_before, rows)) return 0;

  if (echo_ != nullptr) {
    flush_echo();
    echo_->append_lasting(std::string_view(start, static_cast<std::size_t>(found.stop - start)));
  }
  // The rows the watch on their order looks at, each ended by its line feed.
  for (const char* row = start; watch_ != nullptr && row < found.stop;) {
    const auto* const end = static_cast<const char*>(
        std::memchr(row, line_feed, static_cast<std::size_t>(found.stop - row)));
    watch_row(std::string_view(row, static_cast<std::size_t>(end - row)));
    row = end + 1;
  }
  const char* const first_end = start + row_.size() + 1;
  in_.skip_lines(static_cast<std::size_t>(found.stop - first_end), rows - 1);
  values_read_ += rows * width_;
  if (values_read_ >= next_report_) report_progress();
  in_.read(row_);
  return rows;
}

}  // namespace natjoin
