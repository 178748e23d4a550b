// Builds the rows of a batch from the elements of each record as they are read, without an
// element tree: a stack of the open elements' names, and for each open element that has child
// elements the fields gathered so far with their `positions` lookup. A leaf's text is decoded
// into one buffer and, once the leaf closes, trimmed and assigned; the fields of a nested
// element rise into its parent's level when it closes, and the record's own level is the batch
// row itself. Keys are ids of a KeyTable, so rising costs no copy of a key.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/column_batch.hpp"
#include "records/field_text.hpp"
#include "records/key_table.hpp"
#include "records/pod_buffer.hpp"

namespace kestrabel::records {

class RecordBuilder {
 public:
  // What one record may produce: a record past either is abandoned (see over_limit). Both count
  // the fields the record holds at a time, those of its row and of its open elements, as they are
  // built: such a record, however deep, never makes more names than the limits allow.
  static constexpr std::uint64_t kMaxRecordFields = 100'000;
  static constexpr std::uint64_t kMaxRecordNameBytes = std::uint64_t{64} << 20;
  enum class Limit : unsigned char { None, Fields, NameBytes };

  RecordBuilder() : batch_(keys_) {}
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;

  // Whether the text of the record element itself, up to its first child element, becomes its
  // first field (before its attributes), named by its local name. Off, that text is dropped like
  // that of any element with children.
  void set_record_text(bool on) { record_text_ = on; }
  // Whether the non-blank texts dropped from elements with children are counted (lost()); the
  // values the last-wins rule overwrites are counted either way, on that rare path.
  void set_count_losses(bool on) { count_losses_ = on; }

  // What the rules dropped from the rows read so far (abandoned records left out): values that a
  // later one of the same name replaced, and texts of elements with children.
  struct Losses {
    std::uint64_t overwritten = 0;
    std::uint64_t dropped_texts = 0;
  };
  const Losses& lost() const { return lost_; }

  ColumnBatch& batch() { return batch_; }
  const ColumnBatch& batch() const { return batch_; }
  KeyTable& keys() { return keys_; }

  // The limit the record being read has passed, if any; then it is to be abandoned.
  Limit over_limit() const { return over_limit_; }
  // Drops the record being read: none of its fields reach the batch.
  void abandon_record();

  // Open elements of the record being read, the record element included; 0 between records.
  std::size_t open_elements() const { return open_.size(); }
  bool in_record() const { return !open_.empty(); }

  // The record element's start tag, with the raw bytes of its name.
  void start_record(std::string_view raw_name);
  // Before the record element's end tag: its own text, if it has no child elements, goes into
  // the row (which may pass a limit).
  void close_record() {
    if (record_text_ && !open_[0].has_children && !blank_ascii()) own_fields();
  }
  // The record element's end tag, after close_record: its fields become a row of the batch.
  void end_record();
  // A record written as an empty-element tag: a row without fields.
  void empty_record(std::string_view raw_name);
  // A start tag inside the record.
  void start_element(std::string_view raw_name) {
    if (!open_.back().has_children) [[unlikely]] add_child();
    open_.push_back(Open{keys_.name(raw_name), false});
  }
  // An empty-element tag inside the record: a leaf without a value.
  void empty_element(std::string_view raw_name);
  // An end tag inside the record, below the record element.
  void end_element() {
    const Open closed = open_.back();
    const std::size_t parent = open_.size() - 2;
    if (closed.has_children) {
      merge_nested(parent);
    } else {
      const std::string_view text = has_view_ ? view_ : std::string_view(text_);
      const auto [begin, end] = trim_bounds(text);
      assign_leaf(parent, closed.name, begin == end ? nullptr : text.data() + begin, end - begin);
      text_.clear();
      has_view_ = false;
      if (!attributes_.empty()) [[unlikely]] flush_attributes(parent, closed.name);
    }
    open_.pop_back();
  }

  // An attribute (the key of its local name, its trimmed value: `bytes` null for absent) of the
  // element just started: the record's go straight into the row; a nested element's wait until
  // it turns out to have child elements (then they are its first fields) or to be a leaf (then
  // they follow its value in its parent, prefixed with its name on a collision).
  void attribute(std::uint32_t key, const char* bytes, std::size_t n);
  // The same for an attribute given by its raw name and decoded value.
  [[gnu::always_inline]] void attribute(std::string_view raw_name, std::string_view value) {
    const std::uint32_t key = keys_.name_key(keys_.name(raw_name));
    const auto [begin, end] = trim_bounds(value);
    attribute(key, begin == end ? nullptr : value.data() + begin, end - begin);
  }

  // A decoded piece of the innermost open element's text (inside a record only); dropped when
  // that element has children. A `stable` piece stays readable until keep_text is called: while
  // it is the element's only piece (as most values are) it is kept as a view and copied only
  // into the batch; any other piece is copied at once.
  [[gnu::always_inline]] void text_piece(std::string_view piece, bool stable) {
    if (open_.back().has_children) {
      if (count_losses_) [[unlikely]] note_dropped(piece);
      return;
    }
    if (stable && !has_view_ && text_.empty()) {
      view_ = piece;
      has_view_ = true;
      return;
    }
    keep_text();
    text_.append(piece);
  }
  // Copies a text piece still shown as a view into the builder's own storage.
  void keep_text() {
    if (!has_view_) return;
    text_.assign(view_);
    has_view_ = false;
  }

 private:
  static constexpr std::uint64_t kAbsent = UINT64_MAX;

  struct Open {
    std::uint32_t name;
    bool has_children;
  };
  struct Field {
    std::uint32_t key;
    std::uint64_t offset;  // into values_, kAbsent for an absent value
    std::uint64_t length;
  };
  // One open element below the record that has child elements: its fields are fields_[begin,
  // end), where end is where the next level begins (or the end of fields_), and its `positions`
  // lookup is a scan while there are few, an open-addressing table of positions beyond, brought
  // up to date lazily by find.
  struct Level {
    std::size_t begin = 0;
    std::vector<std::uint32_t> slots;  // position - begin + 1; 0 is a free slot
    std::size_t indexed = 0;           // fields entered in `slots`

    void reset(std::size_t at) {
      begin = at;
      indexed = 0;
      if (!slots.empty()) std::vector<std::uint32_t>().swap(slots);
    }
  };

  // The position in fields_ of `key` among the fields of `level`, which end at `end`; kNoField if none.
  std::size_t find(Level& level, std::size_t end, std::uint32_t key);
  static constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

  // A piece of the text of an element with children, which is dropped: counted unless blank.
  [[gnu::noinline]] void note_dropped(std::string_view piece) { lost_.dropped_texts += !blank_ascii(piece); }
  // Marks the innermost open element as having child elements.
  void add_child();
  // The record's own text, when not blank, set in the row as its first field.
  [[gnu::noinline]] void own_fields();
  // Whether the text so far is only ASCII white space: the indentation before a record's first
  // child, which own_fields need not see.
  bool blank_ascii() const { return blank_ascii(has_view_ ? view_ : std::string_view(text_)); }
  static bool blank_ascii(std::string_view text) {
    constexpr std::uint64_t kSpaces = 1ull << ' ' | 1ull << '\n' | 1ull << '\t' | 1ull << '\r';
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b > ' ' || !((kSpaces >> b) & 1)) return false;
    }
    return true;
  }
  // A leaf named `leaf_name` with the value (`bytes`, `n`; null for absent) closes in open_[parent].
  void assign_leaf(std::size_t parent, std::uint32_t leaf_name, const char* bytes, std::size_t n) {
    assign_field(parent, keys_.name_key(leaf_name), open_[parent].name, bytes, n);
  }
  // `key` set in open_[parent], prefixed with the name `prefix` if it collides there.
  void assign_field(std::size_t parent, std::uint32_t key, std::uint32_t prefix, const char* bytes, std::size_t n) {
    if (parent == 0) {
      assign_in_record(key, prefix, bytes, n);
    } else {
      assign_nested(parent, key, prefix, bytes, n);
    }
  }
  // assign_field in the record element itself: a cell of the row.
  void assign_in_record(std::uint32_t key, std::uint32_t prefix, const char* bytes, std::size_t n) {
    std::size_t column = batch_.find_column(key);
    if (batch_.row_has(column)) [[unlikely]] column = prefixed_column(key, prefix);
    assign_in_row(column, key, bytes, n);
  }
  // The column of `key` prefixed with `prefix`, which `key` becomes: the row holds `key` already.
  // A value it holds there too is overwritten (counted in lost_).
  [[gnu::noinline]] std::size_t prefixed_column(std::uint32_t& key, std::uint32_t prefix);
  // A field the record now holds, or no longer holds, counted against its limits.
  [[gnu::always_inline]] void hold_field(std::uint32_t key) {
    held_bytes_ += keys_.length(key);
    ++held_fields_;
    if (held_bytes_ > kMaxRecordNameBytes || held_fields_ > kMaxRecordFields) [[unlikely]] note_limit();
  }
  void release_field(std::uint32_t key) {
    held_bytes_ -= keys_.length(key);
    --held_fields_;
  }
  [[gnu::noinline]] void note_limit() {
    over_limit_ = held_fields_ > kMaxRecordFields ? Limit::Fields : Limit::NameBytes;
  }
  void assign_nested(std::size_t parent, std::uint32_t key, std::uint32_t prefix, const char* bytes, std::size_t n);
  // The waiting attributes of open_.back() set in open_[parent], prefixed with `prefix` on a collision.
  // Out of line: only the reader's attribute option leaves attributes waiting.
  [[gnu::noinline]] void flush_attributes(std::size_t parent, std::uint32_t prefix);
  // The fields of the nested element open_[parent + 1] rise into open_[parent].
  void merge_nested(std::size_t parent);
  void assign_in_row(std::size_t column, std::uint32_t key, const char* bytes, std::size_t n) {
    if (!batch_.row_has(column)) hold_field(key);  // else a later value replaces an earlier one
    batch_.set_cell(column, key, bytes, n);
  }
  // Frees what one huge record left behind.
  void trim_storage();

  KeyTable keys_;
  ColumnBatch batch_;
  std::vector<Open> open_;
  std::vector<Level> levels_;  // levels_[i]: the fields of open_[i] (i >= 1) once it has children
  // The fields of all levels, each level's after its parent's: a nested element's fields are the
  // last ones, and rising into the parent compacts them in place.
  std::vector<Field> fields_;
  std::string text_;           // the text of the innermost open element, while it has no children
  std::string_view view_;      // instead, its only piece so far, where it lies (has_view_)
  bool has_view_ = false;
  PodBuffer<char> values_;     // the values held in levels, for the record being read
  std::vector<Field> attributes_;  // the waiting attributes of the innermost open element
  std::string attribute_values_;
  std::uint64_t held_bytes_ = 0;   // the names of the fields the record being read holds
  std::uint64_t held_fields_ = 0;  // and their number (see kMaxRecordFields)
  Limit over_limit_ = Limit::None;
  Losses lost_;
  Losses lost_before_record_;  // lost_ as the record being read began, for abandon_record
  bool record_text_ = false;
  bool count_losses_ = false;
};

}  // namespace kestrabel::records
