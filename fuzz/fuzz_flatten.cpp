// Flattening and column batches on element trees built from the input. Names come from a small
// set (so collisions and prefixed collisions are common), texts from words, Unicode white
// space and empty pieces. Checked:
// - flatten_record (both forms) equals a plain recursive reading of the collision rules written
//   here, also behind a chain of up to 1000 nested elements (where the result is that of the
//   innermost element alone);
// - push_record and flatten_record_to_batch give the batch a reference batch predicts: columns
//   are the union of the names in first-occurrence order, distinct, and every column has one
//   cell per row; across several batches with reset_batch and recycle in between.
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
#include "records/flatten.hpp"
#include "records/xml_node.hpp"

using namespace kestrabel::xmlstream;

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

XmlNode make_node(const Recipe& r) {
  XmlNode node(r.name);
  node.text = r.text;
  for (const Recipe& c : r.children) node.children.push_back(make_node(c));
  return node;
}

// `inner` as the innermost of `levels` nested elements named `name`, built without recursion.
XmlNode wrap(XmlNode inner, std::size_t levels, const std::string& name) {
  for (std::size_t i = 0; i < levels; ++i) {
    XmlNode outer(name);
    outer.text = " ";
    outer.children.push_back(std::move(inner));
    inner = std::move(outer);
  }
  return inner;
}

void check_same(const FlatRecord& got, const Fields& want, const char* what) {
  FUZZ_CHECK(got.names.size() == got.values.size(), "%s: names and values differ in length", what);
  FUZZ_CHECK(got.names == want.names, "%s: names differ", what);
  FUZZ_CHECK(got.values == want.values, "%s: values differ", what);
}

void check_batch(const TakenBatch& got, const ReferenceBatch& want, std::uint64_t rows, const char* what) {
  FUZZ_CHECK(rows == want.rows, "%s: %llu rows, expected %zu", what, static_cast<unsigned long long>(rows), want.rows);
  FUZZ_CHECK(got.columns.size() == got.column_values.size(), "%s: not one value list per column", what);
  std::map<std::string, int> distinct;
  for (const auto& c : got.columns) FUZZ_CHECK(++distinct[c] == 1, "%s: column %s twice", what, c.c_str());
  for (const auto& col : got.column_values) FUZZ_CHECK(col.size() == rows, "%s: not rectangular", what);
  FUZZ_CHECK(got.columns == want.columns, "%s: columns differ", what);
  FUZZ_CHECK(got.column_values == want.cells, "%s: cells differ", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int batches = in.ConsumeIntegralInRange(1, 3);
  ColumnBatch by_record;  // push_record(flatten_record(node))
  ColumnBatch by_node;    // flatten_record_to_batch(node)
  for (int b = 0; b < batches; ++b) {
    by_record.reset_batch();
    by_node.reset_batch();
    ReferenceBatch want;
    const int records = in.ConsumeIntegralInRange(0, 8);
    for (int r = 0; r < records; ++r) {
      const bool deep = in.ConsumeIntegralInRange(0, 63) == 63;  // not the value of exhausted input
      const std::size_t levels = deep ? in.ConsumeIntegralInRange<std::size_t>(1, 1000) : 0;
      int budget = kMaxNodes;
      Recipe recipe = make_recipe(in, 0, budget);
      Fields expected = reference_flatten(recipe);
      if (levels > 0 && recipe.children.empty()) {
        // behind the chain the record's own node is a leaf of the innermost wrapper
        expected = Fields{};
        expected.assign(recipe.name, reference_trim(recipe.text));
      }
      const std::string record_name = recipe.name;
      auto build = [&] {
        XmlNode node = make_node(recipe);
        if (levels > 0) node = wrap(std::move(node), levels, record_name + "_w");
        return node;
      };
      XmlNode node = build();
      check_same(flatten_record(node), expected, "flatten_record");
      // flattening does not change the tree
      check_same(flatten_record(static_cast<const XmlNode&>(node)), expected, "flatten_record again");
      FlatRecord moved = flatten_record(std::move(node));
      check_same(moved, expected, "flatten_record(&&)");
      by_record.push_record(std::move(moved));
      XmlNode other = build();
      flatten_record_to_batch(other, by_node);
      want.push(expected);
      FUZZ_CHECK(by_record.rows() == want.rows && by_node.rows() == want.rows, "rows not counted");
    }
    const std::uint64_t rows = by_record.rows();
    TakenBatch a = by_record.take_batch();
    TakenBatch c = by_node.take_batch();
    check_batch(a, want, rows, "push_record");
    check_batch(c, want, by_node.rows(), "flatten_record_to_batch");
    // Hand storage back with leftovers in it; it must not show up in later batches.
    if (!a.column_values.empty()) a.column_values[0].push_back(std::string("stale"));
    by_record.recycle(std::move(a));
    by_node.recycle(std::move(c));
  }
  return 0;
}
