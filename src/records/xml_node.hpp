// One element of the record being read, and the local-name rule for element names.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kestrabel::xmlstream {

struct XmlNode {
  std::string name;               // local name (local_name of the raw name)
  std::string text;               // own character data, decoded, pieces joined, untrimmed
  std::vector<XmlNode> children;  // child elements in document order

  XmlNode() = default;
  explicit XmlNode(std::string node_name) : name(std::move(node_name)) {}
  XmlNode(XmlNode&&) noexcept = default;
  XmlNode& operator=(XmlNode&&) noexcept;
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;
  // Frees the subtree without recursion, so arbitrarily deep trees cannot exhaust the stack.
  ~XmlNode();
};

// Lossy UTF-8 of the raw name bytes, then everything after the last ':' (the whole text if none).
std::string local_name(std::string_view raw);

// The same, written over `out` (its storage reused).
void assign_local_name(std::string_view raw, std::string& out);

}  // namespace kestrabel::xmlstream
