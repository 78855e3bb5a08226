// The natural join: an order-preserving hash join, on every thread.
//
// Plan: the common attributes, the result's attributes and where each result
// column takes its values from come from plan.h, once, before any row, and
// are bound to the operands' columns.
// Build: the right operand's keys go into the table of join_table.h, built
// partition by partition, each partition a task.
// Probe: the left rows, in morsels, each morsel a task, record their match
// by their own row number.
// The matches are then gathered into columns (join, each column and morsel a
// task writing its own rows), written out in numbered pieces (write_join,
// through ordered_writer) or only counted (count_join). The threads meet
// only at the end of each phase; nothing they compute depends on which
// thread ran what. Rows come in left row order and, within one left row, in
// ascending right row order: the order of a nested loop over left and then
// right rows.

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "common/workers.h"
#include "format/mytype.h"
#include "format/text_format.h"
#include "join/join_table.h"
#include "join/ordered_output.h"
#include "join/plan.h"
#include "os/large_allocator.h"

namespace natjoin {

namespace {

// `found` (an operand's column, or null where it has none) with exactly
// `rows` values. An operand whose column is missing or short (never one read
// from text, nor made by this join) is read as if the missing values were
// empty texts; the padded copy lives in `padded`.
const text_column& full_column(const text_column* found, std::size_t rows,
                               std::deque<text_column>& padded) {
  if (found != nullptr && found->size() >= rows) return *found;
  text_column& copy = padded.emplace_back();
  if (found != nullptr) copy = *found;
  copy.reserve(rows);
  while (copy.size() < rows) copy.push_back({});
  return copy;
}

// The column of each of `operand`'s attributes by place, or null where it
// has none: both maps are in name order, so one walk pairs them.
std::vector<const text_column*> columns_by_place(const mytype& operand) {
  std::vector<const text_column*> by_place;
  by_place.reserve(operand.attributes.size());
  auto column = operand.columns.begin();
  for (const auto& [attribute, type] : operand.attributes) {
    while (column != operand.columns.end() && column->first < attribute) ++column;
    const bool found = column != operand.columns.end() && column->first == attribute;
    by_place.push_back(found ? &column->second : nullptr);
  }
  return by_place;
}

std::uint64_t mix(std::uint64_t word) {
  word *= 0xbf58476d1ce4e5b9ULL;
  return word ^ (word >> 31);
}

// Values are mostly short: they are hashed eight bytes at a time.
std::uint64_t value_hash(std::string_view value, std::uint64_t hash) {
  hash = mix(hash ^ value.size());
  const char* bytes = value.data();
  std::size_t left = value.size();
  for (; left >= sizeof(std::uint64_t); left -= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    hash = mix(hash ^ word) * 0x9e3779b97f4a7c15ULL;
    bytes += sizeof word;
  }
  // The last one to seven bytes, read without a loop and without reading
  // past the value: two overlapping 4-byte loads, or three single bytes.
  std::uint64_t tail = 0;
  if (left >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, bytes, sizeof first);
    std::memcpy(&last, bytes + left - 4, sizeof last);
    tail = std::uint64_t{first} << 32 | last;
  } else if (left > 0) {
    tail = std::uint64_t{static_cast<unsigned char>(bytes[0])} << 16 |
           std::uint64_t{static_cast<unsigned char>(bytes[left / 2])} << 8 |
           static_cast<unsigned char>(bytes[left - 1]);
  }
  return mix(hash ^ tail) * 0x9e3779b97f4a7c15ULL;
}

// The seed differs from run to run (it comes from where the program was
// loaded), so that no input can be made to collide on purpose; the output
// never depends on it.
std::uint64_t hash_seed() {
  static const std::uint64_t seed = mix(reinterpret_cast<std::uintptr_t>(&hash_seed));
  return seed;
}

// The plan of a join (plan.h) bound to the operands' columns.
struct join_columns {
  struct source {
    const text_column* values;
    bool from_right;
  };

  join_columns(const mytype& left, const mytype& right)
      : left_rows(left.row_count()), right_rows(right.row_count()) {
    join_plan plan = plan_join(left.attributes, right.attributes);
    const std::vector<const text_column*> left_columns = columns_by_place(left);
    const std::vector<const text_column*> right_columns = columns_by_place(right);
    for (std::size_t part = 0; part < plan.left_key.size(); ++part) {
      left_key.push_back(&full_column(left_columns[plan.left_key[part]], left_rows, padded));
      right_key.push_back(&full_column(right_columns[plan.right.key[part]], right_rows, padded));
    }
    sources.reserve(plan.sources.size());
    for (const join_plan::source& from : plan.sources) {
      const text_column& values = from.from_right
                                      ? full_column(right_columns[from.place], right_rows, padded)
                                      : full_column(left_columns[from.place], left_rows, padded);
      sources.push_back({&values, from.from_right});
    }
    attributes = std::move(plan.attributes);
  }

  bool is_product() const { return left_key.empty(); }

  std::size_t left_rows;
  std::size_t right_rows;
  std::deque<text_column> padded;
  key_columns left_key;
  key_columns right_key;
  attribute_map attributes;
  std::vector<source> sources;  // one per result attribute, in name order
};

// Looks up the key of every left row in [begin, end), in order, and hands
// each to `visit(left_row, found)`. Rows go in small batches: their slots are
// fetched for the whole batch first, so that the waits for memory overlap.
template <typename groups_type, typename visit_function>
void probe(const join_columns& plan, const groups_type& groups, std::size_t begin, std::size_t end,
           visit_function&& visit) {
  constexpr std::size_t batch = 16;
  key_summary summaries[batch];
  for (std::size_t first = begin; first < end; first += batch) {
    const std::size_t last = std::min(end, first + batch);
    // The next batch's key bytes, which an intermediate result holds
    // anywhere in the input.
    for (std::size_t ahead = last; ahead < std::min(end, last + batch); ++ahead) {
      for (const text_column* column : plan.left_key) column->prefetch_value(ahead);
    }
    for (std::size_t left_row = first; left_row < last; ++left_row) {
      summaries[left_row - first] = summarize(plan.left_key, left_row);
      groups.prefetch(summaries[left_row - first]);
    }
    for (std::size_t at = 0; at < last - first; ++at) groups.prefetch_key(summaries[at], false);
    for (std::size_t at = 0; at < last - first; ++at) groups.prefetch_key(summaries[at], true);
    for (std::size_t left_row = first; left_row < last; ++left_row) {
      visit(left_row, groups.find(summaries[left_row - first], plan.left_key, left_row));
    }
  }
}

// Builds the groups with the narrowest row numbers that fit and hands them to
// `body`.
template <typename body_function>
void with_groups(const join_columns& plan, workers& threads, body_function&& body) {
  if (plan.right_rows < narrow_table_rows) {
    body(row_groups<std::uint32_t>(plan.right_key, plan.right_rows, threads));
  } else {
    body(row_groups<std::uint64_t>(plan.right_key, plan.right_rows, threads));
  }
}

std::size_t checked_product(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) throw std::bad_alloc();
  return left * right;
}

// left * right, the rows of a product, or std::overflow_error past 2^64 - 1.
std::uint64_t product_rows(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::uint64_t>::max() / left) {
    throw std::overflow_error("more than 2^64 - 1 rows");
  }
  return std::uint64_t{left} * right;
}

std::size_t morsels_of(std::size_t rows, std::size_t morsel_rows) {
  return (rows + morsel_rows - 1) / morsel_rows;
}

// Writes one result row: left row `left_row` with right row `right_row`.
template <typename buffer>
void write_row(const join_columns& plan, std::size_t left_row, std::size_t right_row, buffer& out) {
  const join_columns::source* const last = &plan.sources.back();
  for (const join_columns::source& source : plan.sources) {
    source.values->write_value(source.from_right ? right_row : left_row, out);
    if (&source != last) out.put(value_separator);
  }
  out.append(line_end);
}

// Writes result rows, given as (left row, right row) pairs, a batch at a
// time: the slots of all their values are fetched first, then the values'
// bytes, then they are written.
template <typename buffer_type>
class row_writer {
 public:
  row_writer(const join_columns& plan, buffer_type& out) : plan_(plan), out_(out) {}
  ~row_writer() = default;

  void add(std::size_t left_row, std::size_t right_row) {
    pending_[size_++] = {left_row, right_row};
    if (size_ == batch) write();
  }
  void write() {
    for (std::size_t at = 0; at < size_; ++at) {
      for (const join_columns::source& source : plan_.sources) {
        source.values->prefetch_slot(source.from_right ? pending_[at].second : pending_[at].first);
      }
    }
    for (std::size_t at = 0; at < size_; ++at) {
      for (const join_columns::source& source : plan_.sources) {
        source.values->prefetch_value(source.from_right ? pending_[at].second : pending_[at].first);
      }
    }
    for (std::size_t at = 0; at < size_; ++at) {
      write_row(plan_, pending_[at].first, pending_[at].second, out_);
    }
    size_ = 0;
  }

 private:
  static constexpr std::size_t batch = 64;
  const join_columns& plan_;
  buffer_type& out_;
  std::pair<std::size_t, std::size_t> pending_[batch];
  std::size_t size_ = 0;
};

}  // namespace

namespace {

// The word of a key of one value of at most seven bytes: its bytes, the
// first lowest, with its length plus one in the top byte. The bytes are read
// without a loop and never past the value: two overlapping 4-byte loads, or
// three single bytes, as value_hash reads a tail.
std::uint64_t short_key_word(std::string_view value) {
  const char* const bytes = value.data();
  const std::size_t size = value.size();
  std::uint64_t word = 0;
  if (std::endian::native == std::endian::little && size >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, bytes, sizeof first);
    std::memcpy(&last, bytes + size - 4, sizeof last);
    word = std::uint64_t{first} | std::uint64_t{last} << (8 * (size - 4));
  } else if (std::endian::native == std::endian::little && size > 0) {
    const auto byte = [bytes](std::size_t at) {
      return std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at);
    };
    word = byte(0) | byte(size / 2) | byte(size - 1);
  } else {
    for (std::size_t at = 0; at < size; ++at) {
      word |= std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at);
    }
  }
  return word | std::uint64_t{size + 1} << 56;
}

// The word of a key whose values hold only digits, "-" and ".", at most 14
// of them with a separator between each two values (numbers, mostly, of any
// count): each byte a nibble, the first lowest (a digit d is d + 1, "-" 11,
// "." 12), the separator 15, the nibbles left over 0, and packed_key_top in
// the top byte; 0 for a key of any other form. Two keys of the same count
// have the same word exactly when their values are the same texts.
inline constexpr std::uint64_t packed_key_top = std::uint64_t{0x80} << 56;
template <typename value_function>
std::uint64_t packed_key_word(std::size_t count, value_function&& value) {
  constexpr std::size_t most = 14;
  std::uint64_t word = 0;
  std::size_t used = 0;
  for (std::size_t part = 0; part < count; ++part) {
    const std::string_view text = value(part);
    if (part > 0) {
      if (used == most) return 0;
      word |= std::uint64_t{15} << (4 * used++);
    }
    if (text.size() > most - used) return 0;
    for (const char byte : text) {
      std::uint64_t code;
      if (byte >= '0' && byte <= '9') {
        code = static_cast<std::uint64_t>(byte - '0') + 1;
      } else if (byte == '-') {
        code = 11;
      } else if (byte == '.') {
        code = 12;
      } else {
        return 0;
      }
      word |= code << (4 * used++);
    }
  }
  return word | packed_key_top;
}

// The key word of the key whose `count` values `value(part)` gives: a key
// of one value of up to seven bytes, or one of numbers that packs into a
// word, is its own word (its top byte not 0: short_key_word's holds the
// length plus one, at most 8, packed_key_word's 0x80); any other key's word
// is a hash of its values, with a top byte of 0.
template <typename value_function>
std::uint64_t key_word_of(std::size_t count, value_function&& value) {
  if (count == 1) {
    const std::string_view only = value(0);
    if (only.size() <= 7) return short_key_word(only);
  }
  if (const std::uint64_t packed = packed_key_word(count, value)) return packed;
  std::uint64_t hash = hash_seed();
  for (std::size_t part = 0; part < count; ++part) hash = value_hash(value(part), hash);
  // Never 0, which marks a free slot.
  const std::uint64_t word = (hash ^ (hash >> 29)) & ~(std::uint64_t{0xff} << 56);
  return word == 0 ? 1 : word;
}

}  // namespace

std::uint64_t key_word(const key_columns& key, std::size_t row) {
  return key_word_of(key.size(), [&](std::size_t part) { return (*key[part])[row]; });
}

std::uint64_t key_word(const std::string_view* values, std::size_t count) {
  return key_word_of(count, [values](std::size_t part) { return values[part]; });
}

std::uint64_t spread(std::uint64_t word) {
  // The finaliser of MurmurHash3: every bit of the word moves every bit of
  // the result.
  word ^= hash_seed();
  word ^= word >> 33;
  word *= 0xff51afd7ed558ccdULL;
  word ^= word >> 33;
  word *= 0xc4ceb9fe1a85ec53ULL;
  return word ^ (word >> 33);
}

mytype mytype::join(mytype right) const {
  workers one;
  return join(std::move(right), one);
}

void mytype::write_join(const mytype& right, output_buffer& out) const {
  workers one;
  write_join(right, out, one);
}

std::uint64_t mytype::count_join(const mytype& right) const {
  workers one;
  return count_join(right, one);
}

namespace {

// Fills the result's columns, one task per column and range: `fill(target,
// source, range)` sets the rows of one range of one column. Columns marked
// `shared` are left as they are.
template <typename fill_function>
void fill_columns(const join_columns& plan, const std::vector<text_column*>& targets,
                  const std::vector<bool>& shared, std::size_t ranges, workers& threads,
                  fill_function&& fill) {
  threads.run(targets.size() * ranges, [&](std::size_t task) {
    const std::size_t column = task / ranges;
    if (shared[column]) return;
    fill(*targets[column], plan.sources[column], task % ranges);
  });
}

// Sets the result columns that need no rows of their own: a column whose
// every row takes the same value (from an operand of one row, or from a
// repeated column) is repeated, and marked `shared`. Returns how many are
// left to gather.
std::size_t repeat_columns(const join_columns& plan, const std::vector<text_column*>& targets,
                           std::vector<bool>& shared, std::size_t total) {
  std::size_t gathered = 0;
  for (std::size_t column = 0; column < targets.size(); ++column) {
    if (shared[column]) continue;
    const join_columns::source& from = plan.sources[column];
    const std::size_t rows = from.from_right ? plan.right_rows : plan.left_rows;
    if (rows == 1 || from.values->is_repeated()) {
      *targets[column] = text_column::repeated(*from.values, 0, total);
      shared[column] = true;
    } else {
      ++gathered;
    }
  }
  return gathered;
}

}  // namespace

namespace {

// A result's names and type texts are views into both operands' inputs:
// its first column keeps both alive, as long as it or any column gathered
// from it lives.
void keep_inputs(mytype& result, const mytype& left, const mytype& right) {
  text_column& first = result.columns.begin()->second;
  first.share_storage(left.columns.begin()->second.storage());
  first.share_storage(right.columns.begin()->second.storage());
}

}  // namespace

mytype mytype::join(mytype right, workers& threads, std::uint64_t most_bytes) && {
  // A right operand of one row and no common attribute leaves every left row
  // as it is, once: the left columns are kept, not rebuilt, and the step
  // costs what the right operand adds. A fold of thousands of one-row
  // relations stays linear in its input.
  if (!columns.empty() && columns.size() == attributes.size() && right.row_count() == 1 &&
      find_shared_names(attributes, right.attributes).common.empty()) {
    const std::size_t rows = row_count();
    mytype result;
    result.name = "result";
    result.columns = std::move(columns);
    result.attributes = std::move(attributes);
    std::deque<text_column> padded;
    add_right_attributes(result.attributes, right.attributes);
    const std::vector<const text_column*> right_columns = columns_by_place(right);
    std::size_t place = 0;
    for (const auto& [attribute, type] : right.attributes) {
      const text_column& values = full_column(right_columns[place++], 1, padded);
      result.columns.insert_or_assign(attribute, text_column::repeated(values, 0, rows));
    }
    return result;
  }
  return std::as_const(*this).join(std::move(right), threads, most_bytes);
}

mytype mytype::join(mytype right, workers& threads, std::uint64_t most_bytes) const& {
  const mytype& left = *this;
  mytype result;
  result.name = "result";

  // An operand without columns takes no part (the left one wins when both
  // have none).
  if (right.columns.empty()) {
    result.columns = left.columns;
    result.attributes = left.attributes;
    return result;
  }
  if (left.columns.empty()) {
    result.columns = std::move(right.columns);
    result.attributes = std::move(right.attributes);
    return result;
  }

  const join_columns plan(left, right);
  result.attributes = plan.attributes;
  std::vector<text_column*> targets;
  targets.reserve(plan.sources.size());
  for (const auto& [attribute, type] : plan.attributes) {
    targets.push_back(
        &result.columns.emplace_hint(result.columns.end(), attribute, text_column())->second);
  }
  std::vector<bool> shared(targets.size(), false);

  if (plan.is_product()) {
    const std::size_t total = checked_product(plan.left_rows, plan.right_rows);
    const std::size_t gathered = repeat_columns(plan, targets, shared, total);
    if (total > most_bytes / (sizeof(std::uint32_t) * std::max<std::size_t>(gathered, 1))) {
      throw join_too_large();
    }
    for (std::size_t column = 0; column < targets.size(); ++column) {
      if (!shared[column]) targets[column]->start_gather(*plan.sources[column].values, total);
    }
    const std::size_t morsel_rows = threads.grain().morsel_rows;
    const std::size_t ranges = morsels_of(total, morsel_rows);
    fill_columns(plan, targets, shared, ranges, threads,
                 [&](text_column& target, const join_columns::source& from, std::size_t range) {
                   const std::size_t begin = range * morsel_rows;
                   const std::size_t end = std::min(total, begin + morsel_rows);
                   std::size_t left_row = begin / plan.right_rows;
                   std::size_t right_row = begin % plan.right_rows;
                   for (std::size_t at = begin; at < end; ++at) {
                     target.gather(at, *from.values, from.from_right ? right_row : left_row);
                     if (++right_row == plan.right_rows) {
                       right_row = 0;
                       ++left_row;
                     }
                   }
                 });
    keep_inputs(result, left, right);
    return result;
  }

  // The table and a match for every left row, before anything is built.
  const std::uint64_t table_bytes =
      join_table_bytes(plan.right_rows, threads.grain()) +
      std::uint64_t{plan.left_rows} * row_number_bytes(plan.right_rows);
  if (table_bytes > most_bytes) throw join_too_large();
  most_bytes -= table_bytes;

  with_groups(plan, threads, [&](const auto& groups) {
    using index = typename std::decay_t<decltype(groups)>::index_type;
    // Probe once, keeping each left row's group and each morsel's count of
    // result rows; then the right row of every result row, in result order;
    // then the columns, each by ranges of left rows.
    const std::size_t morsel_rows = threads.grain().morsel_rows;
    const std::size_t morsels = morsels_of(plan.left_rows, morsel_rows);
    large_array<index> match(plan.left_rows);
    std::vector<std::size_t> first_result(morsels + 1, 0);
    std::vector<std::size_t> unmatched(morsels, 0);
    threads.run(morsels, [&](std::size_t morsel) {
      std::size_t results = 0;
      std::size_t missing = 0;
      const std::size_t begin = morsel * morsel_rows;
      probe(plan, groups, begin, std::min(plan.left_rows, begin + morsel_rows),
            [&](std::size_t left_row, index group) {
              match[left_row] = group;
              if (group == groups.none) {
                ++missing;
              } else {
                results += groups.size_of(group);
              }
            });
      first_result[morsel + 1] = results;
      unmatched[morsel] = missing;
    });
    bool every_row_once = true;
    for (std::size_t morsel = 0; morsel < morsels; ++morsel) {
      first_result[morsel + 1] += first_result[morsel];
      every_row_once = every_row_once && unmatched[morsel] == 0;
    }
    const std::size_t total = first_result[morsels];
    // Each left row matched exactly once: the left columns are the result's
    // as they stand, and are shared, not copied.
    every_row_once = every_row_once && total == plan.left_rows;
    for (std::size_t column = 0; column < targets.size(); ++column) {
      const join_columns::source& from = plan.sources[column];
      if (!from.from_right && every_row_once) {
        *targets[column] = *from.values;
        shared[column] = true;
      }
    }
    const std::size_t gathered = repeat_columns(plan, targets, shared, total);
    if (total > most_bytes / (sizeof(index) + sizeof(std::uint32_t) * gathered)) {
      throw join_too_large();
    }

    large_array<index> right_rows(total);
    threads.run(morsels, [&](std::size_t morsel) {
      std::size_t at = first_result[morsel];
      const std::size_t begin = morsel * morsel_rows;
      const std::size_t end = std::min(plan.left_rows, begin + morsel_rows);
      for (std::size_t left_row = begin; left_row < end; ++left_row) {
        if (match[left_row] == groups.none) continue;
        const index* rows = groups.rows_of(match[left_row]);
        const std::size_t size = groups.size_of(match[left_row]);
        std::copy(rows, rows + size, right_rows.begin() + static_cast<std::ptrdiff_t>(at));
        at += size;
      }
    });

    for (std::size_t column = 0; column < targets.size(); ++column) {
      if (!shared[column]) targets[column]->start_gather(*plan.sources[column].values, total);
    }
    constexpr std::size_t ahead = 16;
    fill_columns(plan, targets, shared, morsels, threads,
                 [&](text_column& target, const join_columns::source& from, std::size_t morsel) {
                   std::size_t at = first_result[morsel];
                   if (from.from_right) {
                     const std::size_t end = first_result[morsel + 1];
                     for (; at < end; ++at) {
                       if (at + ahead < end) from.values->prefetch_slot(right_rows[at + ahead]);
                       target.gather(at, *from.values, right_rows[at]);
                     }
                     return;
                   }
                   const std::size_t begin = morsel * morsel_rows;
                   const std::size_t end = std::min(plan.left_rows, begin + morsel_rows);
                   for (std::size_t left_row = begin; left_row < end; ++left_row) {
                     if (match[left_row] == groups.none) continue;
                     for (std::size_t copies = groups.size_of(match[left_row]); copies > 0;
                          --copies) {
                       target.gather(at++, *from.values, left_row);
                     }
                   }
                 });
  });
  keep_inputs(result, left, right);
  return result;
}

void mytype::write_join(const mytype& right, output_buffer& out, workers& threads,
                        std::uint64_t most_bytes) const {
  const mytype& left = *this;
  if (right.columns.empty()) return write_relation_as(out, "result", left.attributes, left.columns);
  if (left.columns.empty())
    return write_relation_as(out, "result", right.attributes, right.columns);

  const join_columns plan(left, right);
  // What every piece's rows take at most when written.
  std::uint64_t row_bytes = line_end.size();
  for (const join_columns::source& source : plan.sources) row_bytes += source.values->longest() + 1;
  // The table, and the arrays of a round of left rows (its matches and
  // where each one's result rows start): checked for the least round, one
  // probe task's rows, before anything is written.
  const std::size_t probe_rows = threads.grain().probe_rows;
  const std::uint64_t round_row_bytes = row_number_bytes(plan.right_rows) + sizeof(std::uint64_t);
  std::uint64_t table_bytes = 0;
  if (!plan.is_product() && !plan.sources.empty()) {
    table_bytes = join_table_bytes(plan.right_rows, threads.grain()) +
                  std::min(plan.left_rows, probe_rows) * round_row_bytes;
  }
  if (table_bytes > most_bytes) throw join_too_large();
  const std::uint64_t spare = most_bytes - table_bytes;
  write_header(out, "result", plan.attributes);
  if (plan.sources.empty()) {
    // Operands with columns but no attributes: a result without columns.
  } else if (plan.is_product()) {
    const writing_plan writing =
        writing_plan::within(spare, threads.size(), threads.grain().piece_rows, row_bytes);
    const std::uint64_t piece_rows = writing.piece_rows;
    const std::uint64_t total = product_rows(plan.left_rows, plan.right_rows);
    const std::uint64_t pieces = (total + piece_rows - 1) / piece_rows;
    ordered_writer writer(threads, out, writing);
    writer.write(pieces, [&](std::uint64_t piece, auto& buffer) {
      const std::uint64_t begin = piece * piece_rows;
      const std::uint64_t end = std::min(total, begin + piece_rows);
      auto left_row = static_cast<std::size_t>(begin / plan.right_rows);
      auto right_row = static_cast<std::size_t>(begin % plan.right_rows);
      for (std::uint64_t at = begin; at < end; ++at) {
        write_row(plan, left_row, right_row, buffer);
        if (++right_row == plan.right_rows) {
          right_row = 0;
          ++left_row;
        }
      }
      run_progress::shared().rows_written(end - begin);
    });
    writer.finish();
  } else {
    with_groups(plan, threads, [&](const auto& groups) {
      using index = typename std::decay_t<decltype(groups)>::index_type;
      // The left rows go in rounds: each round's rows are probed on every
      // thread, and its result rows are then cut into pieces, formatted on
      // every thread and written in order. A round's memory is a few bytes
      // per left row, however many result rows it gives.
      // Half of what is spare for the rounds' arrays, the rest for the
      // pieces; a round is at least one probe task's rows.
      const std::size_t round_rows = static_cast<std::size_t>(std::clamp<std::uint64_t>(
          spare / 2 / round_row_bytes, std::min(plan.left_rows, probe_rows),
          std::uint64_t{probe_rows} * 4 * pieces_per_thread * threads.size()));
      const std::size_t held_rows = std::min(round_rows, plan.left_rows);
      // The least round is counted in table_bytes already.
      const std::uint64_t round_bytes =
          (held_rows - std::min(plan.left_rows, probe_rows)) * round_row_bytes;
      const writing_plan writing =
          writing_plan::within(spare - std::min(spare, round_bytes), threads.size(),
                               threads.grain().piece_rows, row_bytes);
      const std::uint64_t piece_rows = writing.piece_rows;
      large_array<index> match(held_rows);
      ordered_writer pieces_out(threads, out, writing);
      large_array<std::uint64_t> results_before(match.size() + 1);
      for (std::size_t round = 0; round < plan.left_rows; round += round_rows) {
        const std::size_t rows = std::min(round_rows, plan.left_rows - round);
        threads.run((rows + probe_rows - 1) / probe_rows, [&](std::size_t morsel) {
          const std::size_t begin = round + morsel * probe_rows;
          probe(plan, groups, begin, std::min(round + rows, begin + probe_rows),
                [&](std::size_t left_row, index group) {
                  match[left_row - round] = group;
                  results_before[left_row - round + 1] =
                      group == groups.none ? 0 : groups.size_of(group);
                });
        });
        results_before[0] = 0;
        for (std::size_t at = 0; at < rows; ++at) results_before[at + 1] += results_before[at];
        const std::uint64_t total = results_before[rows];
        const std::uint64_t pieces = (total + piece_rows - 1) / piece_rows;
        pieces_out.write(pieces, [&](std::uint64_t piece, auto& buffer) {
          const std::uint64_t begin = piece * piece_rows;
          const std::uint64_t end = std::min(total, begin + piece_rows);
          // The left row whose result rows hold `begin`, and how far in.
          auto row = static_cast<std::size_t>(
              std::upper_bound(results_before.begin(), results_before.begin() + rows + 1, begin) -
              results_before.begin() - 1);
          auto member = static_cast<std::size_t>(begin - results_before[row]);
          row_writer<std::decay_t<decltype(buffer)>> writer(plan, buffer);
          for (std::uint64_t at = begin; at < end;) {
            const index group = match[row];
            const std::size_t size = group == groups.none ? 0 : groups.size_of(group);
            if (member < size) {
              const index* members = groups.rows_of(group);
              for (; member < size && at < end; ++member, ++at) {
                writer.add(round + row, members[member]);
              }
            }
            if (member == size) {
              ++row;
              member = 0;
            }
          }
          writer.write();
          run_progress::shared().rows_written(end - begin);
        });
      }
      pieces_out.finish();
    });
  }
  out.append(line_end);
}

std::uint64_t mytype::count_join(const mytype& right, workers& threads) const {
  const mytype& left = *this;
  if (right.columns.empty()) return left.row_count();
  if (left.columns.empty()) return right.row_count();
  const join_columns plan(left, right);
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (plan.is_product()) return product_rows(plan.left_rows, plan.right_rows);
  std::uint64_t total = 0;
  with_groups(plan, threads, [&](const auto& groups) {
    const std::size_t morsel_rows = threads.grain().morsel_rows;
    const std::size_t morsels = morsels_of(plan.left_rows, morsel_rows);
    std::vector<std::uint64_t> counts(morsels, 0);
    threads.run(morsels, [&](std::size_t morsel) {
      std::uint64_t count = 0;
      const std::size_t begin = morsel * morsel_rows;
      probe(plan, groups, begin, std::min(plan.left_rows, begin + morsel_rows),
            [&](std::size_t, auto group) {
              if (group == groups.none) return;
              const std::uint64_t size = groups.size_of(group);
              if (size > most - count) throw std::overflow_error("more than 2^64 - 1 rows");
              count += size;
            });
      counts[morsel] = count;
    });
    for (const std::uint64_t count : counts) {
      if (count > most - total) throw std::overflow_error("more than 2^64 - 1 rows");
      total += count;
    }
  });
  return total;
}

}  // namespace natjoin
