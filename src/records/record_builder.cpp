/*
 * Turns the events of one record into one batch row while keeping only the open path. Fields
 * directly in the record go into the row; deeper ones wait in fields_, which works as a stack of
 * levels, with their bytes in values_, until merge_nested moves them one level up. A name that
 * collides is prefixed once, and a second collision replaces the earlier value. The caller runs
 * start_record, the element events, close_record and end_record, or abandon_record once a limit
 * has been passed.
 */
#include "records/record_builder.hpp"

#include <utility>

#include "records/field_text.hpp"

namespace kestrabel::records {

namespace {

constexpr std::size_t kLinearFields = 16;

inline std::size_t slot_of(std::uint32_t key, std::size_t mask) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Storage kept from one record for the next is bounded, so one huge record does not pin it.
constexpr std::size_t kMaxKeptLevels = 1024;
constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 20;

}  // namespace

std::size_t RecordBuilder::find(Level& level, std::size_t end, std::uint32_t key) {
  const std::size_t n = end - level.begin;
  if (n <= kLinearFields) {
    for (std::size_t i = level.begin; i < end; ++i) {
      if (fields_[i].key == key) return i;
    }
    return kNoField;
  }
  // Also true for the first table, when slots is empty. With 17 fields the capacity goes from 64
  // to 128, as 64 < 68; the next rebuild comes at 65 fields (130 > 128) and gives 512. Being at
  // most half full is what ends the probes below.
  if (2 * n > level.slots.size()) {
    std::size_t capacity = 64;
    while (capacity < 4 * n) capacity *= 2;
    level.slots.assign(capacity, 0);
    level.indexed = 0;
  }
  const std::size_t mask = level.slots.size() - 1;
  // Enters only the fields added since the last call. This relies on a level's indexed fields
  // keeping their position and key: an overwrite changes only offset and length.
  for (; level.indexed < n; ++level.indexed) {
    std::size_t s = slot_of(fields_[level.begin + level.indexed].key, mask);
    while (level.slots[s] != 0) s = (s + 1) & mask;
    level.slots[s] = static_cast<std::uint32_t>(level.indexed + 1);
  }
  for (std::size_t s = slot_of(key, mask);; s = (s + 1) & mask) {
    const std::uint32_t slot = level.slots[s];
    if (slot == 0) return kNoField;
    const std::size_t i = level.begin + slot - 1;
    if (fields_[i].key == key) return i;
  }
}

void RecordBuilder::start_record(std::string_view raw_name) {
  open_.push_back(Open{keys_.name(raw_name), false});
  held_bytes_ = 0;
  held_fields_ = 0;
  // Reset here and not in abandon_record, so the limit can still be read after the record was
  // dropped.
  over_limit_ = Limit::None;
  text_.clear();
  has_view_ = false;
  values_.clear();
  fields_.clear();
  lost_before_record_ = lost_;
  batch_.begin_row();
}

void RecordBuilder::end_record() {
  open_.pop_back();
  attributes_.clear();
  attribute_values_.clear();
  fields_.clear();
  text_.clear();
  has_view_ = false;
  batch_.end_row();
  trim_storage();
}

void RecordBuilder::abandon_record() {
  // Takes back the losses counted since start_record, as the row they belong to is dropped. The
  // call may come at any depth, so all of open_ is cleared; levels_ can stay, because add_child
  // resets a level before it is used.
  lost_ = lost_before_record_;
  open_.clear();
  attributes_.clear();
  attribute_values_.clear();
  fields_.clear();
  values_.clear();
  text_.clear();
  has_view_ = false;
  batch_.abandon_row();
  trim_storage();
}

void RecordBuilder::empty_record(std::string_view raw_name) {
  keys_.name(raw_name);  // names are interned as they come, also those of rows without fields
  batch_.begin_row();
  batch_.end_row();
}

void RecordBuilder::add_child() {
  Open& parent = open_.back();
  if (parent.has_children) return;
  parent.has_children = true;
  const std::size_t level = open_.size() - 1;
  // Must run before text_ is cleared below, as own_fields reads the text from there or through the
  // view.
  if (level == 0 && record_text_ && !blank_ascii()) {
    own_fields();
  } else if (count_losses_ && !blank_ascii()) [[unlikely]] {
    ++lost_.dropped_texts;  // the text before the first child, now known to be no value
  }
  text_.clear();  // an element with children has no value
  has_view_ = false;
  if (level >= 1) {
    if (levels_.size() <= level) levels_.resize(level + 1);
    // The new level starts at the end of fields_, empty; the waiting attributes then become its
    // first fields, ahead of the child about to be added.
    levels_[level].reset(fields_.size());
    if (!attributes_.empty()) [[unlikely]] flush_attributes(level, parent.name);
  }
}

void RecordBuilder::own_fields() {
  const std::string_view text = has_view_ ? view_ : std::string_view(text_);
  const auto [begin, end] = trim_bounds(text);
  // The callers have ruled out only ASCII blanks, so trimming can still leave nothing.
  if (begin == end) return;
  const char* bytes = text.data() + begin;
  const std::size_t n = end - begin;
  const std::uint32_t name = open_[0].name;
  const std::uint32_t key = keys_.name_key(name);
  const std::size_t column = batch_.find_column(key);
  if (batch_.row_cells() == 0) {
    assign_in_row(column, key, bytes, n);
  } else if (column != ColumnBatch::kNoColumn && !batch_.row_has(column)) {
    hold_field(key);
    batch_.set_first_cell(column, key, bytes, n);
  } else {
    // The record's attributes made columns that the text comes before, or took its name: they
    // are set again after it, by the same collision rule.
    const auto cells = batch_.take_row_cells();
    // Released first, because assigning them again counts them again. For a record r with the
    // attribute r="1" and the text x, the text takes r and the attribute becomes r_r.
    for (const auto& cell : cells) release_field(cell.first);
    assign_in_record(key, name, bytes, n);
    for (const auto& [k, value] : cells) {
      assign_in_record(k, name, value ? value->data() : nullptr, value ? value->size() : 0);
    }
  }
}

// Prefixes once and does not search on for a free name: three children a in a record r give a,
// then r_a, and the third replaces r_a, adding 1 to overwritten.
std::size_t RecordBuilder::prefixed_column(std::uint32_t& key, std::uint32_t prefix) {
  key = keys_.prefixed(prefix, key);
  const std::size_t column = batch_.find_column(key);
  lost_.overwritten += batch_.row_has(column);
  return column;
}

void RecordBuilder::attribute(std::uint32_t key, const char* bytes, std::size_t n) {
  if (open_.size() == 1) {
    assign_field(0, key, open_[0].name, bytes, n);
    return;
  }
  Field field{key, kAbsent, 0};
  if (bytes != nullptr) {
    field.offset = attribute_values_.size();
    field.length = n;
    attribute_values_.append(bytes, n);
  }
  attributes_.push_back(field);
}

void RecordBuilder::flush_attributes(std::size_t parent, std::uint32_t prefix) {
  for (const Field& f : attributes_) {
    assign_field(parent, f.key, prefix, f.offset == kAbsent ? nullptr : attribute_values_.data() + f.offset,
                 static_cast<std::size_t>(f.length));
  }
  attributes_.clear();
  attribute_values_.clear();
}

void RecordBuilder::empty_element(std::string_view raw_name) {
  add_child();
  assign_leaf(open_.size() - 1, keys_.name(raw_name), nullptr, 0);
}

// Same rule as for the row: the key as it is, then prefixed once, then overwriting. Overwritten
// bytes stay in values_ until the next record, and only a new position counts against the limits.
void RecordBuilder::assign_nested(std::size_t parent, std::uint32_t key, std::uint32_t prefix, const char* bytes,
                                  std::size_t n) {
  // The innermost level: its fields are the last ones.
  Level& level = levels_[parent];
  std::size_t position = find(level, fields_.size(), key);
  if (position != kNoField) {
    key = keys_.prefixed(prefix, key);
    position = find(level, fields_.size(), key);
    lost_.overwritten += position != kNoField;
  }
  Field field{key, kAbsent, 0};
  if (bytes != nullptr) {
    field.offset = values_.size();
    field.length = n;
    values_.append(bytes, n);
  }
  if (position != kNoField) {
    fields_[position] = field;
  } else {
    fields_.push_back(field);
    hold_field(key);
  }
}

// Runs while the nested element is still in open_, since its name is the prefix. Each field is
// released under its old key before it is held again, so moving up does not count it twice. Both
// loops stop once a limit is passed, as the record is then to be abandoned.
void RecordBuilder::merge_nested(std::size_t parent) {
  const std::size_t nested = parent + 1;
  const std::uint32_t nested_name = open_[nested].name;
  Level& from = levels_[nested];
  const std::size_t from_begin = from.begin;
  const std::size_t from_end = fields_.size();
  if (parent == 0) {
    for (std::size_t r = from_begin; r < from_end && over_limit_ == Limit::None; ++r) {
      const Field f = fields_[r];
      std::uint32_t key = f.key;
      release_field(key);
      std::size_t column = batch_.find_column(key);
      if (batch_.row_has(column)) column = prefixed_column(key, nested_name);
      assign_in_row(column, key, f.offset == kAbsent ? nullptr : values_.data() + f.offset,
                    static_cast<std::size_t>(f.length));
    }
    fields_.resize(from_begin);
  } else {
    Level& to = levels_[parent];
    std::size_t write = from_begin;  // the parent's fields end here; never past the one being read
    if (to.begin != from_begin) {
      for (std::size_t r = from_begin; r < from_end && over_limit_ == Limit::None; ++r) {
        // A copy, because fields_[write] may be this very slot. With a in the parent and a, c in a
        // nested b, a becomes b_a in slot 1 and c goes to slot 2.
        Field f = fields_[r];
        release_field(f.key);
        std::size_t position = find(to, write, f.key);
        if (position != kNoField) {
          f.key = keys_.prefixed(nested_name, f.key);
          position = find(to, write, f.key);
          lost_.overwritten += position != kNoField;
        }
        if (position != kNoField) {
          fields_[position].offset = f.offset;
          fields_[position].length = f.length;
        } else {
          fields_[write++] = f;
          hold_field(f.key);
        }
      }
      fields_.resize(write);
    }
    // else nothing can collide with an empty level: the fields become the parent's as they stand
  }
  from.reset(0);
}

// Called only once a record is finished or dropped, when the contents no longer matter. Clearing
// would keep the capacity, so oversized buffers are replaced with empty ones.
void RecordBuilder::trim_storage() {
  if (levels_.size() > kMaxKeptLevels) {
    levels_.resize(kMaxKeptLevels);
    levels_.shrink_to_fit();
  }
  if (values_.capacity() > kMaxKeptBytes) values_ = PodBuffer<char>();
  if (fields_.capacity() * sizeof(Field) > kMaxKeptBytes) std::vector<Field>().swap(fields_);
  if (text_.capacity() > kMaxKeptBytes) std::string().swap(text_);
  if (attribute_values_.capacity() > kMaxKeptBytes) std::string().swap(attribute_values_);
  if (attributes_.capacity() * sizeof(Field) > kMaxKeptBytes) std::vector<Field>().swap(attributes_);
  if (open_.capacity() > kMaxKeptLevels) std::vector<Open>().swap(open_);
}

}  // namespace kestrabel::records
