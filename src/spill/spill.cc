#include "spill/spill.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "join/join_table.h"
#include "join/plan.h"
#include "os/files.h"
#include "os/large_allocator.h"
#include "os/memory.h"
#include "common/memory_ledger.h"
#include "common/progress.h"
#include "format/text_format.h"

namespace natjoin {

namespace {

constexpr std::uint64_t kibibyte = 1024;
constexpr std::uint64_t mebibyte = kibibyte * 1024;

// Partitions are files open at once (two each while they are written): few
// enough to stay far below a process's limit on open files.
constexpr std::uint64_t most_partition_files = 128;
// Rows of a partition whose table stays in the processor's caches.
constexpr std::uint64_t cached_partition_rows = std::uint64_t{1} << 16;

// Bytes a run keeps whatever it joins: the output buffer and the buffers of
// the files it reads and writes at one time.
constexpr std::uint64_t fixed_bytes = output_buffer::default_capacity + mebibyte / 4;

// A reader's or writer's buffer: a share of the working memory, within bounds
// that keep the calls few and the memory small.
std::size_t buffer_bytes(std::uint64_t share) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 4 * kibibyte, mebibyte));
}

}  // namespace

budget_too_small::budget_too_small(std::uint64_t budget_bytes, std::uint64_t needed_bytes)
    : std::runtime_error("--memory-limit " + size_text(budget_bytes) +
                         " is too small for this input (it needs at least " +
                         size_text((needed_bytes + mebibyte - 1) / mebibyte * mebibyte) + ")"),
      budget(budget_bytes),
      needed(needed_bytes) {}

std::string size_text(std::uint64_t bytes) {
  constexpr std::string_view units = "KMGT";
  std::size_t unit = 0;
  while (unit < units.size() && bytes != 0 && bytes % kibibyte == 0) {
    bytes /= kibibyte;
    ++unit;
  }
  std::string text = std::to_string(bytes);
  if (unit > 0) text += units[unit - 1];
  return text;
}

bool parse_size(std::string_view text, std::uint64_t& bytes) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    const std::string_view units = "KMGT";
    const char last = text.back();
    const std::size_t unit = units.find(static_cast<char>(last & ~0x20));
    if (last >= 'A' && unit != std::string_view::npos) {
      scale = std::uint64_t{1} << (10 * (unit + 1));
      text.remove_suffix(1);
    }
  }
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t number = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return false;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return false;
    number = number * 10 + value;
  }
  if (number > std::numeric_limits<std::uint64_t>::max() / scale) return false;
  bytes = number * scale;
  return true;
}

spill_space::spill_space(memory_budget budget) : budget_(std::move(budget)) {
  // Reference 0 among the kept values is the empty text.
  kept_.emplace_back();
}

spill_space::~spill_space() = default;

std::uint64_t spill_space::kept_bytes() const {
  return kept_.capacity() * sizeof(std::string_view) + kept_index_.capacity() * sizeof(std::uint32_t);
}

std::uint64_t spill_space::working_bytes() const {
  const std::uint64_t taken = fixed_bytes + kept_bytes();
  if (budget_.bytes <= taken + mebibyte / 4) throw budget_too_small(budget_.bytes, taken + mebibyte);
  return budget_.bytes - taken;
}

value_ref spill_space::keep_ref(std::string_view value) {
  if (value.empty()) return kept_flag;
  // A value kept whole is kept once, however many rows carry it: the same
  // bytes (a value repeated into many rows by a join) get the same number.
  // The index is open addressing on where the value starts, at most half
  // full.
  if (kept_.size() * 2 >= kept_index_.size()) {
    std::vector<std::uint32_t> grown(std::max<std::size_t>(64, kept_index_.size() * 2), 0);
    for (std::size_t number = 1; number < kept_.size(); ++number) {
      std::size_t slot = kept_slot(kept_[number].data(), grown.size());
      while (grown[slot] != 0) slot = (slot + 1) & (grown.size() - 1);
      grown[slot] = static_cast<std::uint32_t>(number);
    }
    kept_index_.swap(grown);
  }
  std::size_t slot = kept_slot(value.data(), kept_index_.size());
  for (; kept_index_[slot] != 0; slot = (slot + 1) & (kept_index_.size() - 1)) {
    const std::string_view known = kept_[kept_index_[slot]];
    if (known.data() == value.data() && known.size() == value.size()) {
      return kept_flag | kept_index_[slot];
    }
  }
  // Values kept whole are few (4 KiB of input or more each), but they stay in
  // memory: when they would take a quarter of the budget it cannot be kept.
  if (kept_.size() >= std::numeric_limits<std::uint32_t>::max() ||
      (kept_bytes() + sizeof(std::string_view)) * 4 > budget_.bytes) {
    throw budget_too_small(budget_.bytes, fixed_bytes + kept_bytes() * 4 * 2);
  }
  kept_index_[slot] = static_cast<std::uint32_t>(kept_.size());
  kept_.push_back(value);
  return kept_flag | (kept_.size() - 1);
}

std::size_t spill_space::kept_slot(const char* start, std::size_t slots) {
  std::uint64_t word = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(start));
  word *= 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(word >> 32) & (slots - 1);
}

std::unique_ptr<spill_file> spill_space::new_file() {
  if (!directory_) directory_ = std::make_unique<temp_directory>(budget_.temp_parent);
  std::string path;
  const int descriptor = directory_->create_file(path);
  return std::make_unique<spill_file>(*this, descriptor, std::move(path));
}

spill_file::spill_file(spill_space& space, int descriptor, std::string path)
    : space_(space), descriptor_(descriptor), path_(std::move(path)) {}

spill_file::~spill_file() { close_descriptor(descriptor_); }

void spill_file::write(const std::uint64_t* words, std::size_t count) {
  const std::size_t bytes = count * sizeof(std::uint64_t);
  if (const int error = write_at(descriptor_, words, bytes, words_ * sizeof(std::uint64_t));
      error != 0) {
    throw file_error("cannot write temporary file '" + path_ + "': " + std::strerror(error));
  }
  words_ += count;
  space_.count_written(bytes);
}

void spill_file::read(std::uint64_t at, std::uint64_t* words, std::size_t count) const {
  if (const int error = read_at(descriptor_, words, count * sizeof(std::uint64_t),
                                at * sizeof(std::uint64_t));
      error != 0) {
    throw file_error("cannot read temporary file '" + path_ + "': " + std::strerror(error));
  }
}

record_writer::record_writer(spill_file& file, std::size_t width, std::size_t bytes,
                             std::uint64_t expected)
    : file_(&file), width_(std::max<std::size_t>(width, 1)) {
  const std::size_t records = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(bytes / sizeof(std::uint64_t) / width_, expected + 16)));
  most_words_ = records * width_;
  // The buffer starts small and grows to its size as records come, so that
  // a file that gets few costs little.
  buffer_.resize(std::min(most_words_, std::max<std::size_t>(width_, 512)));
}

void record_writer::flush() {
  if (used_ > 0) file_->write(buffer_.data(), used_);
  used_ = 0;
}

void record_writer::make_room() {
  if (buffer_.size() < most_words_) {
    buffer_.resize(std::min(most_words_, buffer_.size() * 2 / width_ * width_ + width_));
    if (used_ + width_ <= buffer_.size()) return;
  }
  flush();
}

record_reader::record_reader(const spill_file& file, std::size_t width, std::size_t bytes,
                             std::uint64_t begin, std::uint64_t end)
    : file_(&file), width_(std::max<std::size_t>(width, 1)), begin_(begin), end_(end), position_(begin) {
  // No larger than what there is to read.
  const std::uint64_t words = std::min(end, file.words()) - std::min(begin, file.words());
  const std::size_t records = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(bytes / sizeof(std::uint64_t) / width_, words / width_)));
  buffer_.resize(records * width_);
}

bool record_reader::refill() {
  const std::uint64_t left = std::min(end_, file_->words()) - position_;
  if (left == 0) return false;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
  file_->read(position_, buffer_.data(), count);
  position_ += count;
  at_ = 0;
  filled_ = count;
  return true;
}

namespace {

// The reference of the value of `row` in `column`, or of the empty text past
// its end.
value_ref ref_of(spill_space& space, const text_column& column, std::size_t row) {
  if (row >= column.size()) return space.keep_ref({});
  if (const char* start = column.cut_start(row)) return spill_space::cut_ref(start);
  return space.keep_ref(column[row]);
}

// Hands every row of `relation`'s columns, as references in name order, to
// `take(row)`; `row` is valid until the next call.
template <typename take_function>
void each_row(spill_space& space, const mytype& relation, take_function&& take) {
  std::vector<const text_column*> order;
  for (const auto& [attribute, column] : relation.columns) order.push_back(&column);
  std::vector<value_ref> refs(order.size());
  const std::size_t rows = relation.row_count();
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t place = 0; place < order.size(); ++place) {
      refs[place] = ref_of(space, *order[place], row);
    }
    take(refs.data());
  }
}

}  // namespace

spilled_relation spill_relation(spill_space& space, mytype& relation) {
  spilled_relation spilled;
  spilled.name = relation.name;
  spilled.attributes = relation.attributes;
  spilled.rows = space.new_file();
  spilled.row_count = relation.row_count();
  record_writer writer(*spilled.rows, spilled.width(), buffer_bytes(space.working_bytes() / 8),
                       spilled.row_count);
  each_row(space, relation,
           [&](const value_ref* row) { std::copy(row, row + spilled.width(), writer.next()); });
  writer.flush();
  relation.columns.clear();
  release_cached_pages();
  return spilled;
}

namespace {

// The key word of a row's key, from its references at `places`.
std::uint64_t key_word_of(const spill_space& space, const value_ref* row,
                          const std::vector<std::size_t>& places, std::vector<std::string_view>& values) {
  values.resize(places.size());
  for (std::size_t part = 0; part < places.size(); ++part) values[part] = space.value(row[places[part]]);
  return key_word(values.data(), values.size());
}

// The partition of a key word among 2^bits, by the high bits of the word
// spread as the table in memory spreads it.
std::size_t partition_of(std::uint64_t word, std::size_t bits) {
  return bits == 0 ? std::size_t{0} : static_cast<std::size_t>(spread(word) >> (64 - bits));
}

// One partition of one side of a join on disk: its main file, and its side
// file of key references when one was needed.
struct partition_files {
  std::unique_ptr<spill_file> main;
  std::unique_ptr<spill_file> keys;
};

struct partition_writers {
  std::optional<record_writer> main;
  std::optional<record_writer> keys;

  // Adds the key references of `row` to the side file, made on first use.
  void add_key(spill_space& space, partition_files& files, const value_ref* row,
               const std::vector<std::size_t>& places, std::size_t buffer) {
    if (!keys) {
      files.keys = space.new_file();
      keys.emplace(*files.keys, places.size(), buffer);
    }
    std::uint64_t* record = keys->next();
    for (std::size_t at = 0; at < places.size(); ++at) record[at] = row[places[at]];
  }
  void flush() {
    main->flush();
    if (keys) keys->flush();
  }
};

// Reads a partition's main records, each with its key references when its
// word is a hash.
class partition_reader {
 public:
  partition_reader(const partition_files& files, std::size_t width, std::size_t key_width,
                   std::size_t buffer) : main_(*files.main, width, buffer) {
    if (files.keys) keys_.emplace(*files.keys, key_width, buffer);
  }
  const std::uint64_t* next(const value_ref*& key) {
    const std::uint64_t* record = main_.next();
    key = record != nullptr && !is_short_key(record[0]) ? keys_->next() : nullptr;
    return record;
  }
  void rewind() {
    main_.rewind();
    if (keys_) keys_->rewind();
  }

 private:
  record_reader main_;
  std::optional<record_reader> keys_;
};

}  // namespace

// The right operand of a join on disk, split into its partitions.
struct right_partitions {
  std::size_t bits = 0;
  std::vector<partition_files> parts;
};

// Splits the rows of a relation being read into the partitions of its join
// with the running result: a row's key word and kept references to its
// partition's main file, its key references to the side file when the word
// is a hash.
class row_spill::splitter {
 public:
  splitter(spill_space& space, const attribute_map& left, const attribute_map& right)
      : space_(space), partitions_(std::make_shared<right_partitions>()) {
    right_places places = place_right(right, find_shared_names(left, right));
    key_ = std::move(places.key);
    kept_ = std::move(places.kept);
    const std::uint64_t working = space.working_bytes();
    const std::uint64_t most = std::clamp<std::uint64_t>(working / 2 / (8 * kibibyte), 1,
                                                         most_partition_files);
    // A relation that outgrew its share of memory is large: it takes as many
    // partitions as the buffers allow. With the knob for tests, every
    // relation is split from its first row, and into four.
    while ((std::uint64_t{2} << partitions_->bits) <= most &&
           (space.budget().block_rows == 0 || partitions_->bits < 2)) {
      ++partitions_->bits;
    }
    const std::size_t count = std::size_t{1} << partitions_->bits;
    buffer_ = buffer_bytes(working / 4 / count);
    partitions_->parts.resize(count);
    writers_.resize(count);
    for (std::size_t part = 0; part < count; ++part) {
      partitions_->parts[part].main = space.new_file();
      writers_[part].main.emplace(*partitions_->parts[part].main, 1 + kept_.size(), buffer_);
    }
  }

  bool splits() const { return !key_.empty(); }

  void add(const value_ref* row) {
    const std::uint64_t word = key_word_of(space_, row, key_, values_);
    const std::size_t part = partition_of(word, partitions_->bits);
    std::uint64_t* record = writers_[part].main->next();
    record[0] = word;
    for (std::size_t at = 0; at < kept_.size(); ++at) record[1 + at] = row[kept_[at]];
    if (!is_short_key(word)) {
      writers_[part].add_key(space_, partitions_->parts[part], row, key_, buffer_);
    }
  }

  std::shared_ptr<right_partitions> finish() {
    for (partition_writers& writer : writers_) writer.flush();
    writers_.clear();
    return std::move(partitions_);
  }

 private:
  spill_space& space_;
  std::vector<std::size_t> key_;
  std::vector<std::size_t> kept_;
  std::shared_ptr<right_partitions> partitions_;
  std::vector<partition_writers> writers_;
  std::size_t buffer_ = 0;
  std::vector<std::string_view> values_;
};

row_spill::row_spill(spill_space& space, std::uint64_t memory_bytes,
                     const attribute_map* joined_with)
    : space_(space), memory_bytes_(memory_bytes), joined_with_(joined_with) {}

row_spill::~row_spill() = default;

void row_spill::take(mytype& record, std::span<text_column* const> columns, row_cursor& rows) {
  if (spill_at_once()) to_disk(record);
  // The columns' size, as the memory ledger has them charged (their arrays
  // and their values kept whole), is looked at every few thousand values,
  // however wide the rows.
  const std::uint64_t charged_before = memory_ledger::shared().used();
  constexpr std::uint64_t values_between_checks = 16384;
  std::uint64_t values_read = 0;
  std::uint64_t next_check = values_between_checks;
  while (!started()) {
    if (!rows.next([columns](std::size_t place, std::string_view value, bool cut) {
          put(*columns[place], value, cut);
        })) {
      return;
    }
    values_read += columns.size();
    if (values_read >= next_check) {
      next_check = values_read + values_between_checks;
      // The relation outgrew its share of memory: the rows read so far and
      // every later one go to disk.
      const std::uint64_t charged = memory_ledger::shared().used();
      if (too_large(std::max(charged, charged_before) - charged_before)) to_disk(record);
    }
  }
  while (rows.next([this](std::size_t place, std::string_view value, bool cut) {
    if (cut && spill_space::cuttable(value.size())) {
      assert(cut_value(value.data()) == value);
      row_[place] = spill_space::cut_ref(value.data());
    } else {
      row_[place] = space_.keep_ref(value);
    }
  })) {
    end_row();
  }
}

void row_spill::to_disk(mytype& record) {
  release_cached_pages();
  spilled_.name = record.name;
  spilled_.attributes = record.attributes;
  row_.assign(record.columns.size(), 0);
  if (joined_with_ != nullptr) {
    splitter_ = std::make_unique<splitter>(space_, *joined_with_, record.attributes);
    if (!splitter_->splits()) splitter_.reset();
  }
  if (splitter_ == nullptr) {
    spilled_.rows = space_.new_file();
    writer_ = std::make_unique<record_writer>(*spilled_.rows, row_.size(),
                                              buffer_bytes(space_.working_bytes() / 8));
  }
  // The rows read so far.
  each_row(space_, record, [&](const value_ref* row) {
    std::copy(row, row + row_.size(), row_.begin());
    end_row();
  });
  // The columns stay, empty, in the record until finish.
  for (auto& [attribute, column] : record.columns) column = text_column(column.storage());
}

void row_spill::end_row() {
  if (splitter_ != nullptr) {
    splitter_->add(row_.data());
  } else {
    std::copy(row_.begin(), row_.end(), writer_->next());
  }
  ++spilled_.row_count;
}

spilled_relation row_spill::finish(mytype& record) {
  if (splitter_ != nullptr) {
    spilled_.partitioned = splitter_->finish();
    splitter_.reset();
  } else {
    writer_->flush();
    writer_.reset();
  }
  record.columns.clear();
  spilled_.name = record.name;
  spilled_.attributes = record.attributes;
  return std::move(spilled_);
}

namespace {

// Writes one row of references as a row line.
void write_row_line(const spill_space& space, const value_ref* refs, std::size_t width,
                    output_buffer& out) {
  for (std::size_t place = 0; place < width; ++place) {
    if (place > 0) out.put(value_separator);
    space.write_value(refs[place], out);
  }
  out.append(line_end);
}

}  // namespace

void write_spilled(spill_space& space, const spilled_relation& relation, std::string_view name,
                   output_buffer& out) {
  write_header(out, name, relation.attributes);
  if (relation.width() > 0) {
    record_reader rows(*relation.rows, relation.width(), buffer_bytes(space.working_bytes() / 4));
    while (const value_ref* row = rows.next()) write_row_line(space, row, relation.width(), out);
  }
  out.append(line_end);
}

namespace {

bool refs_equal(const spill_space& space, const value_ref* left, const value_ref* right,
                std::size_t count) {
  for (std::size_t part = 0; part < count; ++part) {
    if (left[part] != right[part] && space.value(left[part]) != space.value(right[part])) return false;
  }
  return true;
}

// One block of a right partition in memory, its rows grouped by key. A
// right record here is its key word, its key references and its kept
// references; rows of one key are listed in the order they were added.
class block_table {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  block_table(std::size_t key_width, std::size_t kept_width)
      : key_width_(key_width), width_(1 + key_width + kept_width) {}

  // Memory per row, for sizing blocks.
  // (the record, its next row, its key's three numbers, and up to four
  // bucket heads, as the buckets are a power of two at least twice the rows).
  static std::uint64_t bytes_per_row(std::size_t width) {
    return width * sizeof(std::uint64_t) + 8 * sizeof(std::uint32_t);
  }

  void reserve(std::size_t rows) {
    records_.reserve(rows * width_);
    next_row_.reserve(rows);
    key_first_.reserve(rows);
    key_last_.reserve(rows);
    key_next_.reserve(rows);
  }
  void clear() {
    records_.clear();
    next_row_.clear();
    key_first_.clear();
    key_last_.clear();
    key_next_.clear();
  }
  std::size_t rows() const { return next_row_.size(); }
  // A new record, all zeros.
  std::uint64_t* add() {
    records_.resize(records_.size() + width_, 0);
    next_row_.push_back(none);
    return records_.data() + records_.size() - width_;
  }
  // Groups the rows added, once all are in.
  void build(const spill_space& space) {
    std::size_t buckets = 16;
    while (buckets < rows() * 2) buckets *= 2;
    mask_ = buckets - 1;
    buckets_.assign(buckets, none);
    for (std::uint32_t row = 0; row < rows(); ++row) {
      const std::uint64_t* record = row_of(row);
      const std::uint32_t key = find(space, record[0], record + 1);
      if (key != none) {
        next_row_[key_last_[key]] = row;
        key_last_[key] = row;
        continue;
      }
      const std::size_t bucket = spread(record[0]) & mask_;
      key_first_.push_back(row);
      key_last_.push_back(row);
      key_next_.push_back(buckets_[bucket]);
      buckets_[bucket] = static_cast<std::uint32_t>(key_first_.size() - 1);
    }
  }
  // The first row of the key with `word` and references `key`, or none.
  std::uint32_t first_row(const spill_space& space, std::uint64_t word, const value_ref* key) const {
    const std::uint32_t found = find(space, word, key);
    return found == none ? none : key_first_[found];
  }
  std::uint32_t next_row(std::uint32_t row) const { return next_row_[row]; }
  const std::uint64_t* row_of(std::uint32_t row) const { return records_.data() + row * width_; }
  const value_ref* kept_of(std::uint32_t row) const { return row_of(row) + 1 + key_width_; }

 private:
  std::uint32_t find(const spill_space& space, std::uint64_t word, const value_ref* key) const {
    for (std::uint32_t candidate = buckets_[spread(word) & mask_]; candidate != none;
         candidate = key_next_[candidate]) {
      const std::uint64_t* record = row_of(key_first_[candidate]);
      if (record[0] == word &&
          (is_short_key(word) || refs_equal(space, record + 1, key, key_width_))) {
        return candidate;
      }
    }
    return none;
  }

  std::size_t key_width_;
  std::size_t width_;
  large_array<std::uint64_t> records_;
  large_array<std::uint32_t> next_row_;
  large_array<std::uint32_t> key_first_;
  large_array<std::uint32_t> key_last_;
  large_array<std::uint32_t> key_next_;
  large_array<std::uint32_t> buckets_;
  std::size_t mask_ = 0;
};

// Where a join's result rows go: `row(left, kept)` gets each in result order,
// with the left row's references and the right row's kept ones.
class row_target {
 public:
  virtual ~row_target() = default;
  virtual void row(const value_ref* left, const value_ref* kept) = 0;
};

// Result rows formatted to the output, a batch at a time: the first bytes of
// every value of the batch are fetched before any is written, so that the
// waits for values scattered over the input overlap.
class written_rows : public row_target {
 public:
  written_rows(const spill_space& space, const join_plan& plan, output_buffer& out)
      : space_(space), plan_(plan), out_(out), width_(plan.sources.size()) {
    batch_.resize(batch_rows * width_);
  }
  void row(const value_ref* left, const value_ref* kept) override {
    value_ref* refs = batch_.data() + rows_ * width_;
    for (const join_plan::source& source : plan_.sources) {
      *refs++ = source.from_right ? kept[source.kept_index] : left[source.place];
    }
    if (++rows_ == batch_rows) write();
  }
  // Writes the rows still in the batch.
  void write() {
    const std::size_t count = rows_ * width_;
    for (std::size_t at = 0; at < count; ++at) {
      if (const char* start = spill_space::cut_start(batch_[at])) __builtin_prefetch(start);
    }
    for (std::size_t at = 0; at < count; at += width_) write_row_line(space_, batch_.data() + at, width_, out_);
    run_progress::shared().rows_written(rows_);
    rows_ = 0;
  }

 private:
  static constexpr std::size_t batch_rows = 32;
  const spill_space& space_;
  const join_plan& plan_;
  output_buffer& out_;
  std::size_t width_;
  std::vector<value_ref> batch_;
  std::size_t rows_ = 0;
};

class stored_rows : public row_target {
 public:
  stored_rows(const join_plan& plan, record_writer& out) : plan_(plan), out_(out) {}
  void row(const value_ref* left, const value_ref* kept) override {
    value_ref* record = out_.next();
    for (const join_plan::source& source : plan_.sources) {
      *record++ = source.from_right ? kept[source.kept_index] : left[source.place];
    }
    ++rows;
  }
  std::uint64_t rows = 0;

 private:
  const join_plan& plan_;
  record_writer& out_;
};

std::uint64_t checked_add(std::uint64_t total, std::uint64_t more) {
  if (more > std::numeric_limits<std::uint64_t>::max() - total) {
    throw std::overflow_error("more than 2^64 - 1 rows");
  }
  return total + more;
}

// The join of `left` and `right` on disk, its rows handed to `target` in
// result order, or (with target null) only counted.
class spilling_join {
 public:
  spilling_join(spill_space& space, const spilled_relation& left, const spilled_relation& right,
                workers& threads)
      : space_(space),
        left_(left),
        right_(right),
        plan_(plan_join(left.attributes, right.attributes)),
        threads_(threads) {
    release_cached_pages();
    const std::uint64_t working = space.working_bytes();
    // Half the working memory for the blocks' tables, the rest for buffers.
    // A block may take all of the tables' half: its size, and so whether the
    // join fits at all, depend on the budget alone. As many blocks are
    // joined at once as that half holds, one a thread at most.
    table_bytes_ = working / 2;
    buffer_share_ = working / 2;
    part_width_ = 1 + plan_.right.key.size() + plan_.right.kept.size();
    row_bytes_ = block_table::bytes_per_row(part_width_);
    if (row_bytes_ > table_bytes_) {
      throw budget_too_small(space.budget().bytes, space.budget().bytes - working + 2 * row_bytes_ + 2 * mebibyte);
    }
    block_rows_ = std::min<std::uint64_t>(table_bytes_ / row_bytes_, block_table::none - 1);
    if (space.budget().block_rows != 0) {
      block_rows_ = std::min<std::uint64_t>(block_rows_, space.budget().block_rows);
    }
  }

  const join_plan& plan() const { return plan_; }

  std::uint64_t run(row_target* target) {
    if (left_.row_count == 0 || right_.row_count == 0) return 0;
    if (plan_.left_key.empty()) return product(target);
    if (right_.row_count <= block_rows_ && space_.budget().block_rows == 0 && !right_.partitioned) {
      return in_one_block(target);
    }
    return partitioned(target);
  }

 private:
  // Every left row with every right row, in order. A right operand that
  // fits is read once; otherwise it is read again for every left row, which
  // costs no more than the result's rows.
  std::uint64_t product(row_target* target) {
    std::uint64_t total = 0;
    const std::size_t width = right_.width();
    if (target == nullptr) {
      if (right_.row_count > std::numeric_limits<std::uint64_t>::max() / left_.row_count) {
        throw std::overflow_error("more than 2^64 - 1 rows");
      }
      return left_.row_count * right_.row_count;
    }
    record_reader left_rows(*left_.rows, left_.width(), buffer_bytes(buffer_share_ / 4));
    std::vector<value_ref> held;
    const bool fits = right_.row_count <= block_rows_ && space_.budget().block_rows == 0;
    if (fits) {
      held.resize(static_cast<std::size_t>(right_.row_count) * width);
      right_.rows->read(0, held.data(), held.size());
    }
    record_reader right_rows(*right_.rows, width, buffer_bytes(buffer_share_ / 4));
    while (const value_ref* left = left_rows.next()) {
      if (fits) {
        for (std::size_t row = 0; row < right_.row_count; ++row) target->row(left, held.data() + row * width);
      } else {
        right_rows.rewind();
        while (const value_ref* right = right_rows.next()) target->row(left, right);
      }
      total = checked_add(total, right_.row_count);
    }
    return total;
  }

  // The right key word and references of a right row, into a partition
  // record.
  void fill_right(const value_ref* row, std::uint64_t* record) {
    record[0] = key_word_of(space_, row, plan_.right.key, values_);
    std::size_t at = 1;
    for (const std::size_t place : plan_.right.key) record[at++] = row[place];
    for (const std::size_t place : plan_.right.kept) record[at++] = row[place];
  }

  // The right operand fits one block: it is held in memory and the left rows
  // are looked up in order, giving the result's rows straight away.
  std::uint64_t in_one_block(row_target* target) {
    block_table table(plan_.right.key.size(), plan_.right.kept.size());
    table.reserve(static_cast<std::size_t>(right_.row_count));
    record_reader right_rows(*right_.rows, right_.width(), buffer_bytes(buffer_share_ / 4));
    while (const value_ref* row = right_rows.next()) fill_right(row, table.add());
    table.build(space_);
    record_reader left_rows(*left_.rows, left_.width(), buffer_bytes(buffer_share_ / 4));
    std::vector<value_ref> key(plan_.left_key.size());
    std::uint64_t total = 0;
    while (const value_ref* left = left_rows.next()) {
      for (std::size_t part = 0; part < key.size(); ++part) key[part] = left[plan_.left_key[part]];
      const std::uint64_t word = key_word_of(space_, left, plan_.left_key, values_);
      for (std::uint32_t row = table.first_row(space_, word, key.data()); row != block_table::none;
           row = table.next_row(row)) {
        if (target != nullptr) target->row(left, table.kept_of(row));
        total = checked_add(total, 1);
      }
    }
    return total;
  }

  // Both operands split by the high bits of their keys' spread words into
  // partitions; each partition's right rows taken a block at a time, its
  // left rows looked up in each block, and the matches (the left row's place
  // in its partition and the right row's kept references) written to one
  // run per block; then the left rows in order, each one's matches read from
  // its partition's runs.
  std::uint64_t partitioned(row_target* target) {
    const std::size_t key_width = plan_.right.key.size();
    const std::size_t kept_width = plan_.right.kept.size();
    const std::size_t right_width = 1 + kept_width;
    // The rows of each side by partition, in row order: a main file of key
    // words (and, on the right, the kept references) and, for the keys whose
    // word is a hash rather than the key itself, a side file of their key
    // references, made only when one comes. A right operand split as it was
    // read comes with its partitions.
    std::size_t bits = 0;
    std::vector<partition_files> right_parts;
    if (right_.partitioned) {
      bits = right_.partitioned->bits;
      right_parts = std::move(right_.partitioned->parts);
    } else {
      // Enough partitions for each to fit a block, and more while they stay
      // large: a partition's table that fits the processor's caches is
      // built and probed several times faster.
      const std::uint64_t wanted = std::max((right_.row_count + block_rows_ - 1) / block_rows_,
                                            right_.row_count / cached_partition_rows);
      // Every partition file has a buffer of its own while they are written.
      const std::uint64_t most_partitions =
          std::clamp<std::uint64_t>(buffer_share_ / (8 * kibibyte), 1, most_partition_files);
      while ((std::uint64_t{1} << bits) < wanted &&
             (std::uint64_t{1} << (bits + 1)) <= most_partitions) {
        ++bits;
      }
    }
    const std::size_t partitions = std::size_t{1} << bits;
    const std::size_t partition_buffer = buffer_bytes(buffer_share_ / 2 / partitions);
    if (!right_.partitioned) {
      right_parts.resize(partitions);
      std::vector<partition_writers> writers(partitions);
      for (std::size_t part = 0; part < partitions; ++part) {
        right_parts[part].main = space_.new_file();
        writers[part].main.emplace(*right_parts[part].main, right_width, partition_buffer,
                                   right_.row_count / partitions);
      }
      record_reader rows(*right_.rows, right_.width(), buffer_bytes(buffer_share_ / 4));
      while (const value_ref* row = rows.next()) {
        const std::uint64_t word = key_word_of(space_, row, plan_.right.key, values_);
        const std::size_t part = partition_of(word, bits);
        std::uint64_t* record = writers[part].main->next();
        record[0] = word;
        for (std::size_t at = 0; at < kept_width; ++at) record[1 + at] = row[plan_.right.kept[at]];
        if (!is_short_key(word)) {
          writers[part].add_key(space_, right_parts[part], row, plan_.right.key, partition_buffer);
        }
      }
      for (partition_writers& writer : writers) writer.flush();
    }
    std::vector<partition_files> left_parts(partitions);

    // And each left row's partition, four to a word, in row order.
    std::unique_ptr<spill_file> left_partitions = space_.new_file();
    {
      std::vector<partition_writers> writers(partitions);
      for (std::size_t part = 0; part < partitions; ++part) {
        left_parts[part].main = space_.new_file();
        writers[part].main.emplace(*left_parts[part].main, 1, partition_buffer,
                                   left_.row_count / partitions);
      }
      record_writer numbers(*left_partitions, 1, buffer_bytes(buffer_share_ / 8),
                            left_.row_count / 4);
      record_reader rows(*left_.rows, left_.width(), buffer_bytes(buffer_share_ / 4));
      std::uint64_t row_number = 0;
      std::uint64_t packed = 0;
      while (const value_ref* row = rows.next()) {
        const std::uint64_t word = key_word_of(space_, row, plan_.left_key, values_);
        const std::size_t part = partition_of(word, bits);
        *writers[part].main->next() = word;
        if (!is_short_key(word)) {
          writers[part].add_key(space_, left_parts[part], row, plan_.left_key, partition_buffer);
        }
        packed |= std::uint64_t{part} << (16 * (row_number % 4));
        if (++row_number % 4 == 0) {
          *numbers.next() = packed;
          packed = 0;
        }
      }
      if (row_number % 4 != 0) *numbers.next() = packed;
      for (partition_writers& writer : writers) writer.flush();
      numbers.flush();
    }

    // Each partition, a block at a time, the partitions shared out among the
    // threads. A match is the left row's place among its partition's left
    // rows and the right row's kept references. A thread's runs follow each
    // other in a file of its own: the run of block b of partition p is
    // runs[p][b], words of the file of the thread that joined p.
    const std::size_t run_width = 1 + kept_width;
    struct word_range {
      std::size_t file;
      std::uint64_t begin;
      std::uint64_t end;
    };
    std::vector<std::vector<word_range>> runs(partitions);
    // As many partitions at once as the tables' share holds blocks of the
    // largest partition.
    std::uint64_t largest_block = 1;
    for (const partition_files& part : right_parts) {
      largest_block = std::max(largest_block, std::min(block_rows_, part.main->words() / right_width));
    }
    const std::size_t tasks = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        table_bytes_ / (largest_block * row_bytes_), 1, std::min(threads_.size(), partitions)));
    std::vector<std::unique_ptr<spill_file>> matches(tasks);
    if (target != nullptr) {
      for (auto& file : matches) file = space_.new_file();
    }
    std::vector<std::uint64_t> totals(tasks, 0);
    const std::size_t task_buffer = buffer_bytes(buffer_share_ / 8 / tasks);
    threads_.run(tasks, [&](std::size_t task) {
      std::optional<record_writer> run;
      if (target != nullptr) {
        run.emplace(*matches[task], run_width, task_buffer, left_.row_count + right_.row_count);
      }
      std::uint64_t& total = totals[task];
      block_table table(key_width, kept_width);
      for (std::size_t part = task; part < partitions; part += tasks) {
        if (left_parts[part].main->words() == 0) continue;
        const std::uint64_t part_rows = right_parts[part].main->words() / right_width;
        partition_reader right_rows(right_parts[part], right_width, key_width, task_buffer);
        partition_reader left_rows(left_parts[part], 1, key_width, task_buffer);
        for (std::uint64_t taken = 0; taken < part_rows;) {
          table.clear();
          table.reserve(static_cast<std::size_t>(std::min(block_rows_, part_rows - taken)));
          while (table.rows() < block_rows_) {
            const value_ref* key = nullptr;
            const std::uint64_t* record = right_rows.next(key);
            if (record == nullptr) break;
            std::uint64_t* entry = table.add();
            entry[0] = record[0];
            if (key != nullptr) std::copy(key, key + key_width, entry + 1);
            std::copy(record + 1, record + right_width, entry + 1 + key_width);
          }
          taken += table.rows();
          table.build(space_);
          const std::uint64_t begin = run ? matches[task]->words() : 0;
          left_rows.rewind();
          const value_ref* key = nullptr;
          for (std::uint64_t place = 0; const std::uint64_t* left = left_rows.next(key); ++place) {
            for (std::uint32_t row = table.first_row(space_, left[0], key);
                 row != block_table::none; row = table.next_row(row)) {
              total = checked_add(total, 1);
              if (!run) continue;
              std::uint64_t* match = run->next();
              match[0] = place;
              std::copy(table.kept_of(row), table.kept_of(row) + kept_width, match + 1);
            }
          }
          if (run) {
            run->flush();
            runs[part].push_back({task, begin, matches[task]->words()});
          }
        }
        // The partition's files are done with.
        right_parts[part] = {};
        left_parts[part] = {};
      }
    });
    std::uint64_t total = 0;
    for (const std::uint64_t count : totals) total = checked_add(total, count);
    if (target == nullptr) return total;

    // The left rows in order, each with its matches from its partition's
    // runs, block after block.
    std::size_t open_runs = 0;
    for (const auto& part_runs : runs) open_runs += part_runs.size();
    // The tables are gone by now: their share and half the buffers' share.
    const std::uint64_t merge_bytes = table_bytes_ + buffer_share_ / 2;
    const std::uint64_t least_run_bytes = run_width * sizeof(std::uint64_t);
    if (open_runs * least_run_bytes > merge_bytes) {
      throw budget_too_small(space_.budget().bytes,
                             space_.budget().bytes - merge_bytes + 2 * open_runs * least_run_bytes);
    }
    const std::size_t run_buffer = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        merge_bytes / std::max<std::size_t>(open_runs, 1), least_run_bytes, mebibyte));
    std::vector<std::vector<record_reader>> readers(partitions);
    for (std::size_t part = 0; part < partitions; ++part) {
      for (const word_range& range : runs[part]) {
        readers[part].emplace_back(*matches[range.file], run_width, run_buffer, range.begin,
                                   range.end);
      }
    }
    record_reader left_rows(*left_.rows, left_.width(), buffer_bytes(buffer_share_ / 8));
    record_reader numbers(*left_partitions, 1, buffer_bytes(buffer_share_ / 8));
    // Each partition's left rows so far: the place of the next one.
    std::vector<std::uint64_t> places(partitions, 0);
    std::uint64_t packed = 0;
    for (std::uint64_t row_number = 0; const value_ref* left = left_rows.next(); ++row_number) {
      if (row_number % 4 == 0) packed = *numbers.next();
      const auto part = static_cast<std::size_t>((packed >> (16 * (row_number % 4))) & 0xffff);
      const std::uint64_t place = places[part]++;
      for (record_reader& reader : readers[part]) {
        while (const std::uint64_t* match = reader.peek()) {
          if (match[0] != place) break;
          target->row(left, match + 1);
          reader.next();
        }
      }
    }
    return total;
  }

  spill_space& space_;
  const spilled_relation& left_;
  const spilled_relation& right_;
  join_plan plan_;
  workers& threads_;
  std::uint64_t table_bytes_ = 0;
  std::uint64_t row_bytes_ = 0;
  std::uint64_t buffer_share_ = 0;
  std::uint64_t block_rows_ = 0;
  std::size_t part_width_ = 0;
  std::vector<std::string_view> values_;
};

}  // namespace

spilled_relation spill_join(spill_space& space, const spilled_relation& left,
                            const spilled_relation& right, workers& threads) {
  spilling_join join(space, left, right, threads);
  spilled_relation result;
  result.name = "result";
  result.attributes = join.plan().attributes;
  result.rows = space.new_file();
  record_writer writer(*result.rows, result.width(), buffer_bytes(space.working_bytes() / 16),
                       left.row_count + right.row_count);
  stored_rows rows(join.plan(), writer);
  join.run(&rows);
  writer.flush();
  result.row_count = rows.rows;
  return result;
}

void spill_write_join(spill_space& space, const spilled_relation& left,
                      const spilled_relation& right, output_buffer& out, workers& threads) {
  spilling_join join(space, left, right, threads);
  write_header(out, "result", join.plan().attributes);
  written_rows rows(space, join.plan(), out);
  join.run(&rows);
  rows.write();
  out.append(line_end);
}

std::uint64_t spill_count_join(spill_space& space, const spilled_relation& left,
                               const spilled_relation& right, workers& threads) {
  spilling_join join(space, left, right, threads);
  return join.run(nullptr);
}

}  // namespace natjoin
