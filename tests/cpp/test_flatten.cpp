// Element names, value trimming, the record builder's flattening and column batches, without
// any XML input: element trees are fed to the builder as the event loop would.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "record_tree.hpp"
#include "reference_flatten.hpp"
#include "reference_utf8.hpp"
#include "records/column_batch.hpp"
#include "records/field_text.hpp"
#include "records/record_builder.hpp"

using namespace kestrabel::records;
using kktest::Batch;
using kktest::elem;
using kktest::leaf;
using kktest::Tree;
using kktest::Value;
using Fields = kktest::NamedValues;

namespace {

std::string show(const Fields& fields) {
  std::string s = "{";
  for (const auto& [name, value] : fields) s += " " + name + "=" + (value ? "'" + *value + "'" : "absent");
  return s + " }";
}

#define CHECK_FIELDS(fields, ...)                                                                  \
  do {                                                                                             \
    const Fields kk_got_ = (fields);                                                               \
    const Fields kk_want_ = __VA_ARGS__;                                                           \
    CHECK_MSG(kk_got_ == kk_want_, "got " + show(kk_got_) + " want " + show(kk_want_));            \
  } while (0)

using kktest::kWhiteSpace;
using kktest::reference_trim;

bool is_white_space(char32_t cp) { return kktest::white_space(cp); }

// The recursive reference's fields as (name, value) pairs.
Fields reference_flatten(const Tree& node) {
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
Tree deep_chain(std::size_t levels) {
  Tree current = elem("e", leaf("v", " deep "), leaf("v", "2"));
  for (std::size_t i = 1; i < levels; ++i) current = elem("e", std::move(current));
  return elem("item", std::move(current));
}

void test_deep_trees() {
  // First in the program, so that the peak resident size before it is small.
  const long before = peak_rss_kib();
  RecordBuilder builder;
  for (std::size_t levels : {std::size_t{1000000}, std::size_t{300000}}) {
    const Tree record = deep_chain(levels);
    // The fields come up unchanged: only the bottom element has a collision.
    CHECK_FIELDS(kktest::flatten(builder, record), {{"v", "deep"}, {"e_v", "2"}});
  }
  // Linear memory: the tree and the builder's levels take a few hundred bytes per level.
  const long grown_kib = peak_rss_kib() - before;
  CHECK_MSG(grown_kib * 1024L < 1000L * 1000000L, "peak grew by " + std::to_string(grown_kib) + " KiB");
  std::printf("deep chain of 1000000 levels: peak resident size grew by %ld KiB\n", grown_kib);
}

// `levels` nested elements e, each holding a leaf v before the next e, the innermost two v:
// every level collides with every field rising from below, so the fields' names grow by one
// prefix a level. Flattening by copying keys upward costs levels^3.
Tree colliding_chain(std::size_t levels) {
  Tree current = elem("e", leaf("v", "0"), leaf("v", "1"));
  for (std::size_t i = 1; i < levels; ++i) current = elem("e", leaf("v", std::to_string(i + 1)), std::move(current));
  return elem("r", std::move(current));
}

void test_colliding_chain() {
  RecordBuilder builder;
  for (std::size_t levels : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{150}}) {
    const Tree record = colliding_chain(levels);
    CHECK_FIELDS(kktest::flatten(builder, record), reference_flatten(record));
  }
  // 4000 levels (the document would be about 60 KB): its fields hold about 16 million
  // characters in all, and building them must not cost more than a few times that.
  constexpr std::size_t kLevels = 4000;
  const Tree record = colliding_chain(kLevels);
  builder.batch().reset_batch();
  const auto start = std::chrono::steady_clock::now();
  kktest::feed_record(builder, record);
  const TakenBatch got = builder.batch().take_batch();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t name_bytes = 0;
  for (const StringColumn& field : got.columns) name_bytes += field.name().size();
  std::printf("colliding chain of %zu levels: %zu fields, %zu bytes of names, %.3f s\n", kLevels, got.columns.size(),
              name_bytes, seconds);
  CHECK_EQ(got.columns.size(), kLevels + 1);
  CHECK(!got.columns.empty() && got.columns[0].name() == "v" && got.columns[0].value(0) == std::to_string(kLevels));
  // The guard is far above the usual time, so that unoptimised or sanitizer builds pass too.
  CHECK_MSG(seconds < 20.0, std::to_string(seconds) + " s");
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
    const bool ok = is_white_space(cp) ? !got.has_value() : (got && *got == s);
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

Tree worked_example_item(bool owner_first) {
  Tree owner = elem("owner", leaf("name", "Ann"), leaf("code", "C-3"));
  Tree item("item");
  if (owner_first) item.children.push_back(std::move(owner));
  item.children.push_back(leaf(local_name("code"), " A-1 "));
  item.children.push_back(leaf(local_name("p:code"), "B-2"));
  if (!owner_first) item.children.push_back(std::move(owner));
  item.children.push_back(elem("maker", leaf("name", "Bo")));
  item.children.push_back(leaf("tag", "x"));
  item.children.push_back(leaf("tag", "y"));
  item.children.push_back(leaf("tag", "z"));
  item.children.push_back(leaf("note"));
  Tree size = elem("size", leaf("unit", "cm"));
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
  RecordBuilder builder;
  CHECK_FIELDS(kktest::flatten(builder, worked_example_item(false)), in_order);
  CHECK_FIELDS(kktest::flatten(builder, worked_example_item(true)), owner_first);
}

void test_flatten_cases() {
  struct Case {
    const char* what;
    Tree record;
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
  Tree mixed = elem("m", leaf("b", "2"));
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
  RecordBuilder builder;
  for (Case& c : cases) {
    const Fields got = kktest::flatten(builder, c.record);
    CHECK_MSG(got == c.want, std::string(c.what) + ": got " + show(got) + " want " + show(c.want));
    CHECK_EQ(builder.batch().rows(), std::uint64_t{1});
  }
}

// Random trees with few distinct names, so that collisions of every kind are frequent; some
// levels are wide enough to use the hashed lookup.
Tree random_tree(std::mt19937& rng, const std::string& name, int depth) {
  static const std::vector<std::string> names = {"a", "b", "r", "r_a", "a_a", "b_a", "a_b", "r_r_a", "n", "n_a"};
  static const std::vector<std::string> texts = {"", " ", "x", " y ", "\xC2\xA0z\xE3\x80\x80", "1 2"};
  Tree node(name);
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

// Batches as the rules read: the union of the records' names in first-occurrence order.
Batch reference_batch(const std::vector<Fields>& records) {
  Batch b;
  for (const Fields& f : records) {
    for (const auto& [name, value] : f) {
      bool known = false;
      for (const auto& c : b.columns) known = known || c == name;
      if (!known) {
        b.columns.push_back(name);
        b.cells.emplace_back(b.rows, std::nullopt);
      }
    }
    for (std::size_t c = 0; c < b.columns.size(); ++c) {
      Value v;
      for (const auto& [name, value] : f) {
        if (name == b.columns[c]) v = value;
      }
      b.cells[c].push_back(v);
    }
    ++b.rows;
  }
  return b;
}

// Batches of random records against the recursive reference, with and without empty-element
// tags, the builder kept from batch to batch.
void test_against_recursive_reference() {
  std::mt19937 rng(20240611);
  int mismatches = 0;
  RecordBuilder builder;
  for (int batch = 0; batch < 200; ++batch) {
    builder.batch().reset_batch();
    std::vector<Fields> want;
    const bool empty_tags = batch % 2 == 0;
    for (int i = 0; i < 30; ++i) {
      const Tree record = random_tree(rng, "r", 1 + i % 5);
      want.push_back(reference_flatten(record));
      kktest::feed_record(builder, record, empty_tags);
    }
    if (kktest::take(builder.batch()) != reference_batch(want)) ++mismatches;
  }
  CHECK_MSG(mismatches == 0, std::to_string(mismatches) + " random batches built differently");
}

// A ColumnBatch row from fields given as texts.
void push_fields(ColumnBatch& batch, KeyTable& keys, const Fields& fields) {
  batch.begin_row();
  for (const auto& [name, value] : fields) {
    const std::uint32_t key = keys.key_of_text(name);
    batch.set_cell(batch.find_column(key), key, value ? value->data() : nullptr, value ? value->size() : 0);
  }
  batch.end_row();
}

using Columns = std::vector<std::vector<Value>>;

void test_batch_worked_example() {
  KeyTable keys;
  ColumnBatch batch(keys);
  batch.reset_batch();
  push_fields(batch, keys, {{"a", "1"}, {"b", "2"}});
  push_fields(batch, keys, {{"b", "3"}, {"c", std::nullopt}});
  push_fields(batch, keys, {{"d", "4"}, {"a", "5"}});
  CHECK_EQ(batch.rows(), std::uint64_t{3});
  const Batch taken = kktest::take(batch);
  CHECK(taken.columns == (std::vector<std::string>{"a", "b", "c", "d"}));
  const Value absent;
  CHECK(taken.cells == (Columns{{"1", absent, "5"}, {"2", "3", absent}, {absent, absent, absent}, {absent, absent, "4"}}));
  CHECK_EQ(batch.rows(), std::uint64_t{3});  // kept until the next reset
}

void test_batch_edges() {
  const Value absent;
  KeyTable keys;
  ColumnBatch batch(keys);
  {
    // Records without fields count as rows and make no columns.
    batch.reset_batch();
    for (int i = 0; i < 3; ++i) push_fields(batch, keys, {});
    const Batch taken = kktest::take(batch);
    CHECK_EQ(taken.rows, std::uint64_t{3});
    CHECK(taken.columns.empty() && taken.cells.empty());
  }
  {
    // A later field order does not reorder columns; a record without fields fills absent values;
    // a repeated name inside one record keeps its later value, also when it was absent first.
    batch.reset_batch();
    push_fields(batch, keys, {{"x", "1"}, {"y", "2"}});
    push_fields(batch, keys, {{"y", "3"}, {"x", "4"}});
    push_fields(batch, keys, {});
    push_fields(batch, keys, {{"x", "5"}, {"z", "6"}, {"x", "7"}, {"w", absent}, {"w", "8"}, {"z", absent}});
    const Batch taken = kktest::take(batch);
    CHECK(taken.columns == (std::vector<std::string>{"x", "y", "z", "w"}));
    CHECK(taken.cells == (Columns{{"1", "4", absent, "7"}, {"2", "3", absent, absent}, {absent, absent, absent, absent},
                                  {absent, absent, absent, "8"}}));
  }
  {
    // The next batch starts with no columns: x and y of the last batch do not reappear.
    batch.reset_batch();
    CHECK_EQ(batch.rows(), std::uint64_t{0});
    push_fields(batch, keys, {{"z", "8"}});
    const Batch taken = kktest::take(batch);
    CHECK(taken.columns == (std::vector<std::string>{"z"}));
    CHECK(taken.cells == (Columns{{"8"}}));
    // take_batch leaves nothing behind: a second take has no columns.
    const Batch again = kktest::take(batch);
    CHECK(again.columns.empty() && again.cells.empty());
  }
  {
    // The Arrow layout: offsets into one data buffer, an LSB-first validity bitmap, null count.
    batch.reset_batch();
    for (int i = 0; i < 11; ++i) push_fields(batch, keys, i % 3 == 0 ? Fields{} : Fields{{"v", std::string(i, 'x')}});
    TakenBatch taken = batch.take_batch();
    CHECK(taken.columns.size() == 1 && taken.rows == 11);
    StringColumn& v = taken.columns[0];
    CHECK_EQ(v.null_count(), std::uint64_t{4});
    CHECK_EQ(v.validity().size(), std::size_t{2});
    CHECK_EQ(static_cast<int>(v.validity()[0]), 0b10110110);
    CHECK_EQ(static_cast<int>(v.validity()[1]), 0b00000101);  // bits past the last row are zero
    CHECK_EQ(v.offsets().size(), std::size_t{12});
    std::int32_t end = 0;
    bool offsets_ok = v.offsets()[0] == 0;
    for (int i = 0; i < 11; ++i) {
      end += i % 3 == 0 ? 0 : i;
      offsets_ok = offsets_ok && v.offsets()[i + 1] == end;
    }
    CHECK(offsets_ok);
    CHECK_EQ(v.data().size(), static_cast<std::size_t>(end));
  }
}

// Each batch's buffers are sized from what the previous batch needed: the values come out right
// when a batch needs more (or less) than that, and a short batch after long ones does not keep
// the room that they needed.
void test_batch_sizes_follow_the_last_batch() {
  struct Step {
    int rows;
    std::size_t value_bytes;
  };
  const Step steps[] = {{2000, 10}, {2000, 40}, {2000, 3}, {5, 40}, {2000, 0}, {3000, 12}, {1, 1}};
  KeyTable keys;
  ColumnBatch batch(keys);
  int step_number = 0;
  for (const Step& step : steps) {
    batch.reset_batch();
    Columns want(2);
    for (int r = 0; r < step.rows; ++r) {
      const std::string value(step.value_bytes, static_cast<char>('a' + (r + step_number) % 26));
      const Value v = value.empty() ? Value() : Value(value);
      const Value w = r % 2 == 0 ? Value(std::to_string(r)) : Value();
      push_fields(batch, keys, {{"v", v}, {"w", w}});
      want[0].push_back(v);
      want[1].push_back(w);
    }
    TakenBatch taken = batch.take_batch();
    bool slack_ok = true;
    Columns got;
    for (StringColumn& c : taken.columns) {
      auto small_slack = [](const auto& buffer, std::size_t width) {
        const std::size_t slack = buffer.capacity() - buffer.size();
        return slack * width <= 4096 || slack <= buffer.capacity() / 4;
      };
      slack_ok = slack_ok && small_slack(c.data(), 1) && small_slack(c.offsets(), 4) && small_slack(c.validity(), 1);
      std::vector<Value>& cells = got.emplace_back();
      for (std::uint64_t r = 0; r < c.length(); ++r) cells.push_back(c.present(r) ? Value(std::string(c.value(r))) : Value());
    }
    const std::string where = "batch " + std::to_string(step_number);
    CHECK_MSG(taken.rows == static_cast<std::uint64_t>(step.rows), where + ": rows");
    CHECK_MSG(got == want, where + ": values");
    CHECK_MSG(slack_ok, where + ": buffers keep room well beyond their contents");
    ++step_number;
  }
}

// A column whose values pass the limit of 32-bit offsets (lowered here from 2 GiB) goes on with
// 64-bit ones, the earlier offsets carried over; replacing and dropping rows work across it.
void test_large_column() {
  StringColumn c("v", 10);
  c.append("abcd", 4);
  c.append_nulls(2);
  c.append("efgh", 4);
  CHECK(!c.large());
  c.append("ijk", 3);  // 11 bytes: past the limit
  CHECK(c.large() && c.offsets().size() == 0 && c.large_offsets().size() == 6);
  c.replace_last(nullptr, 0);
  c.append("xyz", 3);
  c.drop_last();
  c.append("", 0);
  const std::vector<std::int64_t> want = {0, 4, 4, 4, 8, 8, 8};
  bool same = c.large_offsets().size() == want.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) same = c.large_offsets()[i] == want[i];
  CHECK(same);
  CHECK_EQ(c.length(), std::uint64_t{6});
  CHECK_EQ(c.null_count(), std::uint64_t{3});
  CHECK(c.value(3) == "efgh" && c.present(5) && c.value(5).empty() && !c.present(4));
}

// A record cut short by an error stays open over the reset: its fields so far become the first
// row of the next batch, in their own order, and columns only it had made leave the old batch.
void test_open_record_over_reset() {
  RecordBuilder builder;
  ColumnBatch& batch = builder.batch();
  batch.reset_batch();
  kktest::feed_record(builder, elem("r", leaf("a", "1"), leaf("b", "2")));
  builder.start_record("r");
  builder.empty_element("c");
  builder.start_element("b");
  builder.text_piece(" 3 ", false);
  builder.end_element();
  builder.start_element("a");  // open when the batch is taken
  const Batch first = kktest::take(batch);
  const Value absent;
  CHECK(first == (Batch{{"a", "b"}, {{"1"}, {"2"}}, 1}));
  batch.reset_batch();
  builder.text_piece("4", false);
  builder.end_element();
  builder.end_record();
  kktest::feed_record(builder, elem("r", leaf("a", "5")));
  const Batch second = kktest::take(batch);
  CHECK(second == (Batch{{"c", "b", "a"}, {{absent, absent}, {"3", absent}, {"4", "5"}}, 2}));
}

// 10,000 records of 15 fields (some lacking one): the batch comes out right, and quickly.
void test_batch_speed() {
  constexpr int kRecords = 10000;
  constexpr int kFields = 15;
  auto field_present = [](int i, int f) { return (i + f) % 13 != 0; };
  auto value_of = [](int i, int f) { return "value " + std::to_string(i * kFields + f); };
  std::vector<Tree> trees;
  for (int i = 0; i < kRecords; ++i) {
    Tree& record = trees.emplace_back("item");
    for (int f = 0; f < kFields; ++f) {
      if (field_present(i, f)) record.children.push_back(leaf("field_" + std::to_string(f), value_of(i, f)));
    }
  }
  using Clock = std::chrono::steady_clock;
  RecordBuilder builder;
  double best_ms = 1e9;
  for (int round = 0; round < 5; ++round) {
    builder.batch().reset_batch();
    const auto start = Clock::now();
    for (const Tree& tree : trees) kktest::feed_record(builder, tree);
    TakenBatch taken = builder.batch().take_batch();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Record 0 lacks field_0 and field_13, which record 1 adds in that order.
    CHECK_EQ(taken.columns.size(), std::size_t{kFields});
    if (taken.columns.size() != kFields) continue;
    CHECK_EQ(taken.columns[2].name(), std::string("field_3"));
    CHECK_EQ(taken.columns[13].name(), std::string("field_0"));
    CHECK_EQ(taken.columns[14].name(), std::string("field_13"));
    CHECK(taken.columns[2].present(7) && taken.columns[2].value(7) == value_of(7, 3));
    CHECK(!taken.columns[2].present(10));  // (10 + 3) % 13 == 0: absent
    CHECK(!taken.columns[13].present(0));
    CHECK(taken.columns[13].present(1) && taken.columns[13].value(1) == value_of(1, 0));
  }
  std::printf("%d records of %d fields into a batch: %.3f ms\n", kRecords, kFields, best_ms);
  // A guard against a pathological (say quadratic) slowdown, far above the usual few
  // milliseconds, so that unoptimised or sanitizer builds pass too.
  CHECK_MSG(best_ms < 250.0, std::to_string(best_ms) + " ms");
}

}  // namespace

int main() {
  test_deep_trees();
  test_colliding_chain();
  test_local_name();
  test_trim_value();
  test_worked_example();
  test_flatten_cases();
  test_against_recursive_reference();
  test_batch_worked_example();
  test_batch_edges();
  test_batch_sizes_follow_the_last_batch();
  test_large_column();
  test_open_record_over_reset();
  test_batch_speed();
  return kktest::finish();
}
