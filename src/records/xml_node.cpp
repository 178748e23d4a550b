#include "records/xml_node.hpp"

#include "xml/encoding.hpp"

namespace kestrabel::xmlstream {

namespace {

// Takes the children out of `node` and frees every node below them breadth-wise: each node is
// emptied of its children before it is destroyed, so no destructor ever has work below it.
void release_children(XmlNode& node) {
  std::vector<XmlNode> pending = std::move(node.children);
  node.children.clear();
  while (!pending.empty()) {
    XmlNode current = std::move(pending.back());
    pending.pop_back();
    for (XmlNode& child : current.children) pending.push_back(std::move(child));
    current.children.clear();  // the moved-from children own nothing below them
  }
}

bool has_grandchildren(const XmlNode& node) {
  for (const XmlNode& child : node.children) {
    if (!child.children.empty()) return true;
  }
  return false;
}

}  // namespace

XmlNode& XmlNode::operator=(XmlNode&& other) noexcept {
  if (this != &other) {
    // Park the old contents first: `other` may live inside them.
    XmlNode old(std::move(*this));
    name = std::move(other.name);
    text = std::move(other.text);
    children = std::move(other.children);
    other.children.clear();
  }
  return *this;
}

XmlNode::~XmlNode() {
  // A node whose children are all leaves (the usual record) is freed by the members' own
  // destructors, which then recurse one level only.
  if (has_grandchildren(*this)) release_children(*this);
}

void assign_local_name(std::string_view raw, std::string& out) {
  // One backward pass finds the last ':' and whether the part after it is ASCII. ':' is ASCII,
  // and the lossy conversion never folds an ASCII byte into a replaced sequence, so the last
  // ':' of the raw bytes is the last ':' of the converted text.
  std::size_t begin = raw.size();
  unsigned char high = 0;
  while (begin > 0 && raw[begin - 1] != ':') high |= static_cast<unsigned char>(raw[--begin]);
  raw.remove_prefix(begin);
  if (high < 0x80) {
    out.assign(raw);  // ASCII, the usual case, is valid as it stands
  } else {
    out.clear();
    utf8_lossy_append(raw, out);
  }
}

std::string local_name(std::string_view raw) {
  std::string out;
  assign_local_name(raw, out);
  return out;
}

}  // namespace kestrabel::xmlstream
