#include "spill/kept_values.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace natjoin {
namespace {

// The same bytes (start and length) get the same number, a slice of them
// with another length one of its own; the empty text is always the same
// reference, and a cut reference gives its start back.
TEST(kept_values, the_same_bytes_get_the_same_number) {
  const std::string text(2 * longest_cut, 'v');
  const std::string_view whole = text;
  const std::string_view shorter = whole.substr(0, whole.size() - 1);
  kept_values kept(std::size_t{1} << 20, {});
  const std::optional<value_ref> whole_ref = kept.keep(whole);
  const std::optional<value_ref> shorter_ref = kept.keep(shorter);
  ASSERT_TRUE(whole_ref && shorter_ref);
  EXPECT_NE(*whole_ref, *shorter_ref);
  EXPECT_EQ(kept.keep(whole), whole_ref);
  EXPECT_EQ(kept.value(*whole_ref).data(), whole.data());
  EXPECT_EQ(kept.value(*shorter_ref).size(), shorter.size());
  EXPECT_EQ(kept.keep({}), kept.keep(whole.substr(0, 0)));
  EXPECT_EQ(kept.value(*kept.keep({})), "");
  EXPECT_EQ(kept_values::cut_start(*whole_ref), nullptr);
  EXPECT_EQ(kept_values::cut_start(kept_values::cut_ref(text.data() + 3)), text.data() + 3);
}

// Past its limit the store keeps no new value and still knows the old ones;
// a store made with the least limit the full one names keeps every value the
// full one was asked for, the refused one included, whatever the limit.
TEST(kept_values, the_least_limit_named_holds_the_values_refused) {
  const std::string text(4096, 'v');
  const auto slice = [&](std::size_t number) { return std::string_view(text).substr(number, 1); };
  for (std::uint64_t limit = 0; limit <= 8192; limit += 8) {
    kept_values full(limit, {});
    std::size_t taken = 0;
    while (taken < text.size() && full.keep(slice(taken))) ++taken;
    ASSERT_LT(taken, text.size()) << limit;
    const std::uint64_t bytes = full.bytes();
    if (taken > 0) {
      EXPECT_TRUE(full.keep(slice(0))) << limit;
    }
    EXPECT_FALSE(full.keep(slice(taken))) << limit;
    EXPECT_EQ(full.bytes(), bytes) << limit;
    kept_values enough(full.least_limit(), {});
    std::size_t kept = 0;
    while (kept <= taken && enough.keep(slice(kept))) ++kept;
    EXPECT_EQ(kept, taken + 1) << limit;
    EXPECT_LE(enough.bytes(), full.most_bytes()) << limit;
  }
}

// A store of placed values refers to a value by its place and length,
// whatever its bytes (quotes, tabs, line feeds, a separator anywhere), and
// takes no memory for it, under a limit that keeps nothing; a value longer
// than a place holds is kept by number as before, and the empty text is the
// same reference in both kinds of store.
TEST(kept_values, placed_values_are_referenced_by_place) {
  const std::string text = "a,b\tc\"d\ne" + std::string(40000, 'w');
  kept_values placed(0, {}, whole_values::placed);
  kept_values numbered(std::size_t{1} << 20, {});
  const std::uint64_t empty_bytes = placed.bytes();
  for (const std::size_t start : {0, 1, 3, 7}) {
    for (const std::size_t length : {1, 2, 5, 100, 32767}) {
      const std::string_view value = std::string_view(text).substr(start, length);
      const std::optional<value_ref> ref = placed.keep(value);
      ASSERT_TRUE(ref) << start << " " << length;
      EXPECT_EQ(placed.value(*ref).data(), value.data());
      EXPECT_EQ(placed.value(*ref).size(), value.size());
      EXPECT_EQ(kept_values::cut_start(*ref), nullptr);
    }
  }
  EXPECT_EQ(placed.bytes(), empty_bytes);
  // Too long for a place: kept by number, which this store's limit refuses.
  EXPECT_FALSE(placed.keep(std::string_view(text).substr(0, 32768)));
  EXPECT_EQ(placed.keep({}), numbered.keep({}));
  EXPECT_EQ(placed.value(*placed.keep({})), "");
  // A store of numbered values keeps the same value by number.
  const std::optional<value_ref> number = numbered.keep(std::string_view(text).substr(1, 5));
  ASSERT_TRUE(number);
  EXPECT_GT(numbered.bytes(), empty_bytes);
  EXPECT_EQ(numbered.value(*number), std::string_view(text).substr(1, 5));
}

}  // namespace
}  // namespace natjoin
