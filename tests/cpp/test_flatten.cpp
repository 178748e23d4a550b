// Element names, value trimming, record flattening and column batches, without any XML input.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "reference_flatten.hpp"
#include "reference_utf8.hpp"
#include "records/column_batch.hpp"
#include "records/flatten.hpp"
#include "records/xml_node.hpp"

using namespace kestrabel::xmlstream;

namespace {

using Value = std::optional<std::string>;
using Fields = std::vector<std::pair<std::string, Value>>;

XmlNode leaf(std::string name, std::string text = {}) {
  XmlNode node(std::move(name));
  node.text = std::move(text);
  return node;
}

template <class... Kids>
XmlNode elem(std::string name, Kids&&... kids) {
  XmlNode node(std::move(name));
  (node.children.push_back(std::move(kids)), ...);
  return node;
}

Fields fields_of(const FlatRecord& record) {
  Fields out;
  if (record.names.size() != record.values.size()) return {{"<names and values differ in length>", {}}};
  for (std::size_t i = 0; i < record.names.size(); ++i) out.emplace_back(record.names[i], record.values[i]);
  return out;
}

std::string show(const Fields& fields) {
  std::string s = "{";
  for (const auto& [name, value] : fields) s += " " + name + "=" + (value ? "'" + *value + "'" : "absent");
  return s + " }";
}

#define CHECK_FIELDS(record, ...)                                                                  \
  do {                                                                                             \
    const Fields kk_got_ = fields_of(record);                                                      \
    const Fields kk_want_ = __VA_ARGS__;                                                           \
    CHECK_MSG(kk_got_ == kk_want_, "got " + show(kk_got_) + " want " + show(kk_want_));            \
  } while (0)

using kktest::kWhiteSpace;
using kktest::reference_trim;

// The recursive reference's fields as (name, value) pairs, the form the checks compare.
Fields reference_flatten(const XmlNode& node) {
  const kktest::Fields f = kktest::reference_flatten(node);
  Fields out;
  for (std::size_t i = 0; i < f.names.size(); ++i) out.emplace_back(f.names[i], f.values[i]);
  return out;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A record whose only field lies `levels` elements below it.
XmlNode deep_chain(std::size_t levels) {
  XmlNode current = elem("e", leaf("v", " deep "), leaf("v", "2"));
  for (std::size_t i = 1; i < levels; ++i) current = elem("e", std::move(current));
  return elem("item", std::move(current));
}

void test_deep_trees() {
  // First in the program, so that the peak resident size before it is small.
  const long before = peak_rss_kib();
  for (std::size_t levels : {std::size_t{1000000}, std::size_t{300000}}) {
    XmlNode record = deep_chain(levels);
    // The fields come up unchanged: only the bottom element has a collision.
    CHECK_FIELDS(flatten_record(record), {{"v", "deep"}, {"e_v", "2"}});
    CHECK_FIELDS(flatten_record(std::move(record)), {{"v", "deep"}, {"e_v", "2"}});
  }
  // Linear memory: the tree and the flattening frames take a few hundred bytes per level.
  const long grown_kib = peak_rss_kib() - before;
  CHECK_MSG(grown_kib * 1024L < 1000L * 1000000L, "peak grew by " + std::to_string(grown_kib) + " KiB");
  std::printf("deep chain of 1000000 levels: peak resident size grew by %ld KiB\n", grown_kib);

  {
    // A comb (every level also holds leaves) and a reassigned deep tree are freed iteratively too.
    XmlNode comb = leaf("e");
    for (int i = 0; i < 300000; ++i) comb = elem("e", leaf("x", "1"), std::move(comb), leaf("y"));
    XmlNode other = deep_chain(300000);
    other = std::move(comb);
    CHECK_EQ(other.children.size(), std::size_t{3});
    // Assigning a node its own descendant keeps the descendant and frees the rest.
    other = std::move(other.children[1].children[1]);
    CHECK(other.name == "e" && other.children.size() == 3 && other.children[0].text == "1");
    XmlNode chain = deep_chain(5);
    chain = std::move(chain.children[0].children[0]);
    CHECK(chain.name == "e" && chain.children.size() == 1);
  }
}

void test_local_name() {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"order", "order"},
      {"ns:order", "order"},
      {"a:b:c", "c"},
      {"a:", ""},
      {":x", "x"},
      {"", ""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},        // valid UTF-8 unchanged
      {"caf\xE9", "caf\xEF\xBF\xBD"},                      // a windows-1252 letter is not valid UTF-8
      {"p:\xFF\xFEx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},        // two invalid bytes, two replacements
      {"\xE2\x82:na\xE2\x82me", "na\xEF\xBF\xBDme"},       // a truncated sequence is one replacement
  };
  for (const auto& [raw, want] : cases) CHECK_MSG(local_name(raw) == want, "raw name '" + raw + "'");
}

void test_trim_value() {
  // Every Unicode scalar value alone: absent exactly for the 25 White_Space characters.
  long wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = kktest::utf8_of(cp);
    const Value got = trim_value(s);
    const bool ok = kktest::white_space(cp) ? !got.has_value() : (got && *got == s);
    const bool ok_edges = trim_value(s + "x" + s) == reference_trim(s + "x" + s);
    if (!ok || !ok_edges) ++wrong;
  }
  CHECK_MSG(wrong == 0, std::to_string(wrong) + " code points trimmed wrongly");

  const std::string all_space = [] {
    std::string s;
    for (char32_t w : kWhiteSpace) s += kktest::utf8_of(w);
    return s;
  }();
  const std::vector<std::pair<std::string, Value>> cases = {
      {"", std::nullopt},
      {all_space, std::nullopt},
      {all_space + "A-1" + all_space, "A-1"},
      {" a \xC2\xA0 b\tc ", "a \xC2\xA0 b\tc"},          // inner white space kept as it is
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                // U+3000
      {"\xC2\x85x\xC2\x85", "x"},                        // U+0085
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // nor is U+FEFF
      {"\xC3\xA0", "\xC3\xA0"},                          // a letter whose last byte is A0
      {"\xE3\x81\x80", "\xE3\x81\x80"},                  // U+3040, one byte away from U+3000
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\r\nline one\r\nline two\r\n", "line one\r\nline two"},
  };
  for (const auto& [text, want] : cases) CHECK_MSG(trim_value(text) == want, "text '" + text + "'");
}

XmlNode worked_example_item(bool owner_first) {
  XmlNode owner = elem("owner", leaf("name", "Ann"), leaf("code", "C-3"));
  XmlNode item("item");
  if (owner_first) item.children.push_back(std::move(owner));
  item.children.push_back(leaf(local_name("code"), " A-1 "));
  item.children.push_back(leaf(local_name("p:code"), "B-2"));
  if (!owner_first) item.children.push_back(std::move(owner));
  item.children.push_back(elem("maker", leaf("name", "Bo")));
  item.children.push_back(leaf("tag", "x"));
  item.children.push_back(leaf("tag", "y"));
  item.children.push_back(leaf("tag", "z"));
  item.children.push_back(leaf("note"));
  XmlNode size = elem("size", leaf("unit", "cm"));
  size.text = "10";
  item.children.push_back(std::move(size));
  return item;
}

void test_worked_example() {
  const Fields in_order = {{"code", "A-1"},     {"item_code", "B-2"}, {"name", "Ann"},
                           {"owner_code", "C-3"}, {"maker_name", "Bo"}, {"tag", "x"},
                           {"item_tag", "z"},   {"note", std::nullopt}, {"unit", "cm"}};
  const Fields owner_first = {{"name", "Ann"},     {"code", "C-3"}, {"item_code", "B-2"},
                              {"maker_name", "Bo"}, {"tag", "x"},    {"item_tag", "z"},
                              {"note", std::nullopt}, {"unit", "cm"}};
  XmlNode item = worked_example_item(false);
  CHECK_FIELDS(flatten_record(item), in_order);
  CHECK_FIELDS(flatten_record(item), in_order);  // the const form leaves the tree as it was
  CHECK_FIELDS(flatten_record(std::move(item)), in_order);
  CHECK_FIELDS(flatten_record(worked_example_item(true)), owner_first);
}

void test_flatten_cases() {
  struct Case {
    const char* what;
    XmlNode record;
    Fields want;
  };
  std::vector<Case> cases;
  cases.push_back({"no children", leaf("r"), {}});
  cases.push_back({"only text", leaf("r", "hello"), {}});
  cases.push_back({"three a", elem("r", leaf("a", "1"), leaf("a", "2"), leaf("a", "3")), {{"a", "1"}, {"r_a", "3"}}});
  cases.push_back({"a a r_a", elem("r", leaf("a", "1"), leaf("a", "2"), leaf("r_a", "3")),
                   {{"a", "1"}, {"r_a", "2"}, {"r_r_a", "3"}}});
  cases.push_back({"a r_a a", elem("r", leaf("a", "1"), leaf("r_a", "2"), leaf("a", "3")), {{"a", "1"}, {"r_a", "3"}}});
  cases.push_back({"prefixes dropped", elem("r", leaf(local_name("x:a"), "1"), leaf(local_name("y:a"), "2")),
                   {{"a", "1"}, {"r_a", "2"}}});
  cases.push_back({"white space kinds", elem("r", leaf("e"), leaf("s", " \t\r\n"), leaf("n", "\xC2\xA0"), leaf("i", "\xE3\x80\x80"), leaf("l", "\xC2\x85")),
                   {{"e", std::nullopt}, {"s", std::nullopt}, {"n", std::nullopt}, {"i", std::nullopt}, {"l", std::nullopt}}});
  cases.push_back({"inner white space", elem("r", leaf("a", "  x \n  y  ")), {{"a", "x \n  y"}}});
  XmlNode mixed = elem("m", leaf("b", "2"));
  mixed.text = "dropped";
  cases.push_back({"text beside children dropped", elem("r", std::move(mixed)), {{"b", "2"}}});
  cases.push_back({"deep leaf keeps its own name",
                   elem("r", elem("x", elem("y", elem("z", leaf("deep", "d"))))), {{"deep", "d"}}});
  cases.push_back({"nested prefix key overwritten",
                   elem("r", leaf("code", "1"), leaf("o_code", "2"), elem("o", leaf("code", "3"))),
                   {{"code", "1"}, {"o_code", "3"}}});
  cases.push_back({"collisions settled inside a nested element first",
                   elem("r", leaf("a", "0"), elem("o", leaf("a", "1"), leaf("a", "2"))),
                   {{"a", "0"}, {"o_a", "1"}, {"o_o_a", "2"}}});
  cases.push_back({"nested element first into an empty level",
                   elem("r", elem("o", leaf("a", "1"), leaf("a", "2")), leaf("a", "3")),
                   {{"a", "1"}, {"o_a", "2"}, {"r_a", "3"}}});
  cases.push_back({"empty name", elem("r", leaf(local_name("p:"), "1"), leaf(local_name("q:"), "2")),
                   {{"", "1"}, {"r_", "2"}}});
  for (Case& c : cases) {
    const Fields got = fields_of(flatten_record(c.record));
    CHECK_MSG(got == c.want, std::string(c.what) + ": got " + show(got) + " want " + show(c.want));
    // Straight into a batch row: one row whose columns are the fields.
    ColumnBatch batch;
    batch.reset_batch();
    flatten_record_to_batch(c.record, batch);
    const TakenBatch taken = batch.take_batch();
    Fields row;
    for (std::size_t i = 0; i < taken.columns.size(); ++i) row.emplace_back(taken.columns[i], taken.column_values[i].at(0));
    CHECK_MSG(batch.rows() == 1 && row == c.want, std::string(c.what) + " (batch row): got " + show(row));
  }
}

// Random trees with few distinct names, so that collisions of every kind are frequent; some
// levels are wide enough to use the hashed lookup.
XmlNode random_tree(std::mt19937& rng, const std::string& name, int depth) {
  static const std::vector<std::string> names = {"a", "b", "r", "r_a", "a_a", "b_a", "a_b", "r_r_a", "n", "n_a"};
  static const std::vector<std::string> texts = {"", " ", "x", " y ", "\xC2\xA0z\xE3\x80\x80", "1 2"};
  XmlNode node(name);
  node.text = texts[rng() % texts.size()];
  const bool wide = rng() % 8 == 0;
  const std::size_t count = wide ? 20 + rng() % 60 : rng() % 6;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string child_name = wide ? "w" + std::to_string(rng() % 40) : names[rng() % names.size()];
    if (!wide && depth > 0 && rng() % 3 == 0) {
      node.children.push_back(random_tree(rng, child_name, depth - 1));
    } else {
      node.children.push_back(leaf(child_name, texts[rng() % texts.size()]));
    }
  }
  return node;
}

// Every flattening path against the recursive reference: the const and moving forms, and the
// direct path into a batch row, whose rows must equal push_record of the reference's fields.
void test_against_recursive_reference() {
  std::mt19937 rng(20240611);
  int mismatches = 0;
  ColumnBatch direct;
  ColumnBatch via_records;
  for (int batch = 0; batch < 100; ++batch) {
    direct.reset_batch();
    via_records.reset_batch();
    for (int i = 0; i < 30; ++i) {
      XmlNode record = random_tree(rng, "r", 1 + i % 5);
      const Fields want = reference_flatten(record);
      FlatRecord want_record;
      for (const auto& [name, value] : want) {
        want_record.names.push_back(name);
        want_record.values.push_back(value);
      }
      via_records.push_record(std::move(want_record));
      if (fields_of(flatten_record(record)) != want) ++mismatches;
      flatten_record_to_batch(record, direct);
    }
    const TakenBatch a = direct.take_batch();
    const TakenBatch b = via_records.take_batch();
    if (a.columns != b.columns || a.column_values != b.column_values) ++mismatches;
  }
  for (int i = 0; i < 1000; ++i) {
    XmlNode record = random_tree(rng, "r", 1 + i % 5);
    const Fields want = reference_flatten(record);
    if (fields_of(flatten_record(std::move(record))) != want) ++mismatches;
  }
  CHECK_MSG(mismatches == 0, std::to_string(mismatches) + " random trees flattened differently");
}

FlatRecord record_of(const Fields& fields) {
  FlatRecord r;
  for (const auto& [name, value] : fields) {
    r.names.push_back(name);
    r.values.push_back(value);
  }
  return r;
}

using Columns = std::vector<std::vector<Value>>;

void test_batch_worked_example() {
  ColumnBatch batch;
  batch.reset_batch();
  batch.push_record(record_of({{"a", "1"}, {"b", "2"}}));
  batch.push_record(record_of({{"b", "3"}, {"c", std::nullopt}}));
  batch.push_record(record_of({{"d", "4"}, {"a", "5"}}));
  CHECK_EQ(batch.rows(), std::uint64_t{3});
  const TakenBatch taken = batch.take_batch();
  CHECK(taken.columns == (std::vector<std::string>{"a", "b", "c", "d"}));
  const std::optional<std::string> absent;
  CHECK(taken.column_values == (Columns{{"1", absent, "5"},
                                        {"2", "3", absent},
                                        {absent, absent, absent},
                                        {absent, absent, "4"}}));
  CHECK_EQ(batch.rows(), std::uint64_t{3});  // kept until the next reset
}

void test_batch_edges() {
  const Value absent;
  ColumnBatch batch;
  {
    // Records without fields count as rows and make no columns.
    batch.reset_batch();
    for (int i = 0; i < 3; ++i) batch.push_record(FlatRecord{});
    CHECK_EQ(batch.rows(), std::uint64_t{3});
    const TakenBatch taken = batch.take_batch();
    CHECK(taken.columns.empty());
    CHECK(taken.column_values.empty());
  }
  {
    // A later field order does not reorder columns; a record without fields fills absent values;
    // a repeated name inside one record keeps its later value.
    batch.reset_batch();
    batch.push_record(record_of({{"x", "1"}, {"y", "2"}}));
    batch.push_record(record_of({{"y", "3"}, {"x", "4"}}));
    batch.push_record(FlatRecord{});
    batch.push_record(record_of({{"x", "5"}, {"z", "6"}, {"x", "7"}}));
    const TakenBatch taken = batch.take_batch();
    CHECK(taken.columns == (std::vector<std::string>{"x", "y", "z"}));
    CHECK(taken.column_values == (Columns{{"1", "4", absent, "7"}, {"2", "3", absent, absent}, {absent, absent, absent, "6"}}));
  }
  {
    // The next batch starts with no columns: x and y of the last batch do not reappear.
    batch.reset_batch();
    CHECK_EQ(batch.rows(), std::uint64_t{0});
    batch.push_record(record_of({{"z", "8"}}));
    const TakenBatch taken = batch.take_batch();
    CHECK(taken.columns == (std::vector<std::string>{"z"}));
    CHECK(taken.column_values == (Columns{{"8"}}));
    // take_batch leaves nothing behind: a second take is empty.
    const TakenBatch again = batch.take_batch();
    CHECK(again.columns.empty() && again.column_values.empty());
  }
  {
    // Values are moved into the batch, not copied: the text's storage travels with it.
    batch.reset_batch();
    FlatRecord r;
    r.names.push_back("long");
    r.values.push_back(std::string(1000, 'v'));
    const char* storage = r.values[0]->data();
    batch.push_record(std::move(r));
    const TakenBatch taken = batch.take_batch();
    CHECK(taken.column_values.size() == 1 && taken.column_values[0][0] &&
          taken.column_values[0][0]->data() == storage);
  }
}

// 10,000 records of 15 fields (some lacking one), added as FlatRecords and straight from their
// trees: both paths give the same batch, and neither takes long.
void test_batch_speed() {
  constexpr int kRecords = 10000;
  constexpr int kFields = 15;
  auto field_present = [](int i, int f) { return (i + f) % 13 != 0; };
  auto value_of = [](int i, int f) { return "value " + std::to_string(i * kFields + f); };
  std::vector<FlatRecord> records(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    for (int f = 0; f < kFields; ++f) {
      if (!field_present(i, f)) continue;
      records[i].names.push_back("field_" + std::to_string(f));
      records[i].values.push_back(value_of(i, f));
    }
  }
  auto make_trees = [&] {
    std::vector<XmlNode> trees;
    for (int i = 0; i < kRecords; ++i) {
      XmlNode& record = trees.emplace_back("item");
      for (int f = 0; f < kFields; ++f) {
        if (field_present(i, f)) record.children.push_back(leaf("field_" + std::to_string(f), value_of(i, f)));
      }
    }
    return trees;
  };
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };

  ColumnBatch batch;
  double push_ms = 1e9;
  double direct_ms = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::vector<FlatRecord> input = records;
    batch.reset_batch();
    const auto start = Clock::now();
    for (FlatRecord& r : input) batch.push_record(std::move(r));
    push_ms = std::min(push_ms, ms_since(start));
    TakenBatch pushed = batch.take_batch();

    std::vector<XmlNode> trees = make_trees();
    batch.reset_batch();
    const auto direct_start = Clock::now();
    for (XmlNode& tree : trees) flatten_record_to_batch(tree, batch);
    direct_ms = std::min(direct_ms, ms_since(direct_start));
    TakenBatch direct = batch.take_batch();

    // Record 0 lacks field_0 and field_13, which record 1 adds in that order.
    CHECK_EQ(pushed.columns.size(), std::size_t{kFields});
    CHECK_EQ(pushed.columns[2], std::string("field_3"));
    CHECK_EQ(pushed.columns[13], std::string("field_0"));
    CHECK_EQ(pushed.columns[14], std::string("field_13"));
    CHECK_EQ(pushed.column_values[2][7], Value{value_of(7, 3)});
    CHECK_EQ(pushed.column_values[2][10], Value{});  // (10 + 3) % 13 == 0: absent
    CHECK_EQ(pushed.column_values[13][0], Value{});
    CHECK_EQ(pushed.column_values[13][1], Value{value_of(1, 0)});
    CHECK(direct.columns == pushed.columns && direct.column_values == pushed.column_values);
    batch.recycle(std::move(pushed));  // later rounds fill the same memory
    batch.recycle(std::move(direct));
  }
  std::printf("%d records of %d fields: push_record %.3f ms, straight from the trees %.3f ms\n", kRecords,
              kFields, push_ms, direct_ms);
  // A guard against a pathological (say quadratic) slowdown, far above the usual few
  // milliseconds, so that unoptimised or sanitizer builds pass too.
  CHECK_MSG(push_ms < 250.0 && direct_ms < 250.0, std::to_string(push_ms) + " / " + std::to_string(direct_ms) + " ms");
}

}  // namespace

int main() {
  test_deep_trees();
  test_local_name();
  test_trim_value();
  test_worked_example();
  test_flatten_cases();
  test_against_recursive_reference();
  test_batch_worked_example();
  test_batch_edges();
  test_batch_speed();
  return kktest::finish();
}
