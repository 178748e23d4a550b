// Flattening one record's element tree into named, trimmed text fields.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/xml_node.hpp"

namespace kestrabel::xmlstream {

struct FlatRecord {
  std::vector<std::string> names;                  // pairwise distinct, first-assignment order
  std::vector<std::optional<std::string>> values;  // values[i] belongs to names[i]; empty = absent
};

// Flattens the children of `node` (which is not changed) by the collision rules.
// Works without recursion on the C stack.
FlatRecord flatten_record(const XmlNode& node);

// The same result, moving the leaves' names and texts out of `node` instead of copying them;
// `node` is left with its structure but with unspecified names and texts.
FlatRecord flatten_record(XmlNode&& node);

class ColumnBatch;

// Adds the fields of `node` to `batch` as one new row, the row that
// batch.push_record(flatten_record(std::move(node))) adds, without building the FlatRecord.
// Leaves `node` as the moving form does.
void flatten_record_to_batch(XmlNode& node, ColumnBatch& batch);

// `text` without leading and trailing Unicode White_Space (25 characters); empty if nothing is left.
std::optional<std::string> trim_value(std::string_view text);

}  // namespace kestrabel::xmlstream
