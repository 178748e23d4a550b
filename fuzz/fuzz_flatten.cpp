// The record builder and its column batch on element trees built from the input, fed as the
// event loop feeds them. Names come from a small set (so collisions and prefixed collisions are
// common), texts from words, Unicode white space and empty pieces. Checked against a plain
// recursive reading of the collision rules written here, also behind a chain of up to 1000
// nested elements (where the result is that of the innermost element alone): every batch's
// columns are the union of the names in first-occurrence order, distinct, each with one cell
// per row, over several batches from one builder; now and then a record is left open over a
// batch boundary, as an error leaves it, and must come out whole in the next batch.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_common.hpp"
#include "reference_flatten.hpp"
#include "records/column_batch.hpp"
#include "records/record_builder.hpp"

using namespace kestrabel::records;

namespace {

using kktest::Fields;
using kktest::Recipe;
using kktest::ReferenceBatch;
using kktest::reference_flatten;
using kktest::reference_trim;
using kktest::Value;

const char* const kNames[] = {"a", "b", "c", "r", "r_a", "r_r_a", "a_a", "x", "x_a", "", "\xC3\xA9", "n"};
const char* const kPieces[] = {"1", "two", " ", "\t", "\n", "\r", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85",
                               "\xE2\x80\xA8", "\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE2\x80\x89", "a b", "", "\x0B",
                               "\xE1\x9A\x80", "\xE2\x81\x9F"};

// Trees stay small (at most kMaxNodes elements a record), so each input runs quickly.
constexpr int kMaxNodes = 80;

Recipe make_recipe(FuzzedDataProvider& in, int depth, int& budget) {
  --budget;
  Recipe r;
  r.name = kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
  const int pieces = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < pieces; ++i) r.text += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
  const int children = depth >= 6 ? 0 : in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < children && budget > 0 && in.remaining_bytes() > 0; ++i) {
    r.children.push_back(make_recipe(in, depth + 1, budget));
  }
  return r;
}

// Feeds the elements of `r` below the record element (recursion is bounded by the recipe depth,
// the chain is fed by loops).
void feed_children(RecordBuilder& b, const Recipe& r) {
  for (const Recipe& c : r.children) {
    if (c.children.empty() && c.text.empty()) {
      b.empty_element(c.name);
      continue;
    }
    b.start_element(c.name);
    b.text_piece(c.text, false);
    feed_children(b, c);
    b.end_element();
  }
}

// The record `r`, wrapped in `levels` elements named `wrapper`; with `stop_before_end` the
// record's end tag is left for the caller.
void feed_record(RecordBuilder& b, const Recipe& r, std::size_t levels, const std::string& wrapper,
                 bool stop_before_end) {
  if (levels == 0) {
    b.start_record(r.name);
    b.text_piece(r.text, false);
    feed_children(b, r);
  } else {
    b.start_record(wrapper);
    b.text_piece(" ", false);
    for (std::size_t i = 1; i < levels; ++i) b.start_element(wrapper);
    if (r.children.empty() && r.text.empty()) {
      b.empty_element(r.name);
    } else {
      b.start_element(r.name);
      b.text_piece(r.text, false);
      feed_children(b, r);
      b.end_element();
    }
    for (std::size_t i = 1; i < levels; ++i) b.end_element();
  }
  if (!stop_before_end) b.end_record();
}

struct Taken {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> cells;
  std::uint64_t rows = 0;
};

Taken take(ColumnBatch& batch) {
  TakenBatch taken = batch.take_batch();
  Taken out;
  out.rows = taken.rows;
  for (StringColumn& c : taken.columns) {
    out.columns.push_back(c.name());
    std::vector<Value>& cells = out.cells.emplace_back();
    for (std::uint64_t r = 0; r < c.length(); ++r) cells.push_back(c.present(r) ? Value(std::string(c.value(r))) : std::nullopt);
  }
  return out;
}

void check_batch(const Taken& got, const ReferenceBatch& want, const char* what) {
  FUZZ_CHECK(got.rows == want.rows, "%s: %llu rows, expected %zu", what, static_cast<unsigned long long>(got.rows), want.rows);
  FUZZ_CHECK(got.columns.size() == got.cells.size(), "%s: not one value list per column", what);
  std::map<std::string, int> distinct;
  for (const auto& c : got.columns) FUZZ_CHECK(++distinct[c] == 1, "%s: column %s twice", what, c.c_str());
  for (const auto& col : got.cells) FUZZ_CHECK(col.size() == got.rows, "%s: not rectangular", what);
  FUZZ_CHECK(got.columns == want.columns, "%s: columns differ", what);
  FUZZ_CHECK(got.cells == want.cells, "%s: cells differ", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int batches = in.ConsumeIntegralInRange(1, 3);
  RecordBuilder builder;
  // A record left open at the end of the previous batch, to be finished first in this one.
  std::optional<Fields> open_record;
  for (int b = 0; b < batches; ++b) {
    builder.batch().reset_batch();
    ReferenceBatch want;
    if (open_record) {
      builder.end_record();
      want.push(*open_record);
      open_record.reset();
    }
    const int records = in.ConsumeIntegralInRange(0, 8);
    for (int r = 0; r < records; ++r) {
      const bool deep = in.ConsumeIntegralInRange(0, 63) == 63;  // not the value of exhausted input
      const std::size_t levels = deep ? in.ConsumeIntegralInRange<std::size_t>(1, 1000) : 0;
      int budget = kMaxNodes;
      Recipe recipe = make_recipe(in, 0, budget);
      Fields expected = reference_flatten(recipe);
      if (levels > 0) {
        // behind the chain the record's fields are those of its innermost wrapper, which holds
        // the recipe's element as its only child
        Recipe wrapper{recipe.name + "_w", " ", {recipe}};
        expected = reference_flatten(wrapper);
      }
      const bool leave_open = r == records - 1 && b + 1 < batches && in.ConsumeBool();
      feed_record(builder, recipe, levels, recipe.name + "_w", leave_open);
      if (leave_open) {
        open_record = std::move(expected);
      } else {
        want.push(expected);
      }
      FUZZ_CHECK(builder.batch().rows() == want.rows, "rows not counted");
    }
    check_batch(take(builder.batch()), want, "batch");
  }
  return 0;
}
