// Element trees for the C++ tests, and feeding one to the record builder as the event loop
// would (start, text, end), without recursion so that trees of any depth serve.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/column_batch.hpp"
#include "records/record_builder.hpp"

namespace kktest {

struct Tree {
  std::string name;
  std::string text;
  std::vector<Tree> children;

  Tree() = default;
  explicit Tree(std::string n, std::string t = {}) : name(std::move(n)), text(std::move(t)) {}
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;
  Tree(const Tree&) = default;
  Tree& operator=(const Tree&) = default;
  // Frees deep trees without deep recursion.
  ~Tree() {
    std::vector<Tree> pending = std::move(children);
    while (!pending.empty()) {
      Tree t = std::move(pending.back());
      pending.pop_back();
      for (Tree& c : t.children) pending.push_back(std::move(c));
      t.children.clear();
    }
  }
};

inline Tree leaf(std::string name, std::string text = {}) { return Tree(std::move(name), std::move(text)); }

template <class... Kids>
Tree elem(std::string name, Kids&&... kids) {
  Tree t(std::move(name));
  (t.children.push_back(std::forward<Kids>(kids)), ...);
  return t;
}

// Feeds `record` to `builder` as one record. A childless element without text is written as an
// empty-element tag when `empty_tags` is set.
inline void feed_record(kestrabel::records::RecordBuilder& builder, const Tree& record, bool empty_tags = true) {
  if (record.children.empty() && record.text.empty() && empty_tags) {
    builder.empty_record(record.name);
    return;
  }
  builder.start_record(record.name);
  builder.text_piece(record.text, false);
  std::vector<std::pair<const Tree*, std::size_t>> stack{{&record, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == node->children.size()) {
      stack.pop_back();
      if (!stack.empty()) builder.end_element();
      continue;
    }
    const Tree& child = node->children[next++];
    if (child.children.empty() && child.text.empty() && empty_tags) {
      builder.empty_element(child.name);
      continue;
    }
    builder.start_element(child.name);
    // Text in two pieces, one before the children and one after, as mixed content would be.
    const std::size_t half = child.text.size() / 2;
    builder.text_piece(child.text.substr(0, half), false);
    if (child.children.empty()) {
      builder.text_piece(child.text.substr(half), false);
    }
    stack.emplace_back(&child, 0);
  }
  builder.end_record();
}

using Value = std::optional<std::string>;
// Fields as (name, value) pairs, the form the checks compare.
using NamedValues = std::vector<std::pair<std::string, Value>>;

struct Batch {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> cells;
  std::uint64_t rows = 0;
  bool operator==(const Batch&) const = default;
};

inline Batch take(kestrabel::records::ColumnBatch& batch) {
  kestrabel::records::TakenBatch taken = batch.take_batch();
  Batch out;
  out.rows = taken.rows;
  for (kestrabel::records::StringColumn& c : taken.columns) {
    out.columns.push_back(c.name());
    std::vector<Value>& cells = out.cells.emplace_back();
    for (std::uint64_t r = 0; r < c.length(); ++r) {
      cells.push_back(c.present(r) ? Value(std::string(c.value(r))) : std::nullopt);
    }
  }
  return out;
}

// The fields of `record` as the builder makes them: the columns of a batch of that one record.
inline NamedValues flatten(kestrabel::records::RecordBuilder& builder, const Tree& record) {
  builder.batch().reset_batch();
  feed_record(builder, record);
  const Batch b = take(builder.batch());
  NamedValues out;
  for (std::size_t i = 0; i < b.columns.size(); ++i) out.emplace_back(b.columns[i], b.cells[i].at(0));
  return out;
}

}  // namespace kktest
