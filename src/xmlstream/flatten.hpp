// Flattening one record's element tree into named, trimmed text fields.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmlstream/xml_node.hpp"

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

// As the moving form, into `out`: its old contents are dropped, its capacity reused.
void flatten_record_into(XmlNode& node, FlatRecord& out);

// `text` without leading and trailing Unicode White_Space (25 characters); empty if nothing is left.
std::optional<std::string> trim_value(std::string_view text);

}  // namespace kestrabel::xmlstream
