// The elements of a document as a tree of local names: for each path of local names from the
// root, how many elements stand there, how many of them at most under one parent, and how many
// carry attributes (other than namespace declarations) and text. Built in one pass over the
// reader's events shown in place, without decoding text or copying it. Plain C++, run without the
// interpreter lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xml/xml_error.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::records {

struct ElementNode {
  std::uint32_t parent;  // kNoParent for a top-level element
  std::uint32_t depth;   // 1 for a top-level element
  std::string name;      // the local name (the raw name after its last ':')
  std::uint64_t count = 0;
  std::uint64_t most_under_one_parent = 0;
  std::uint64_t with_attributes = 0;
  std::uint64_t with_text = 0;  // holding text or CDATA other than white space of their own
};

inline constexpr std::uint32_t kNoParent = UINT32_MAX;

class ElementTree {
 public:
  // The nodes in the order their paths first occur (a parent before its children).
  const std::vector<ElementNode>& nodes() const { return nodes_; }

  // Reads `reader` to its end into the tree. False with `error` set at the first error.
  bool walk(xml::XmlReader& reader, xml::XmlStreamError& error);

 private:
  // One open element: its node, the children seen under it by node (few kinds, so a short
  // list), and whether it has shown text yet.
  struct Open {
    std::uint32_t node;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> children;
    bool text = false;
  };

  std::uint32_t child(std::uint32_t parent, std::string_view local);
  void start(std::string_view tag, std::size_t name_len, bool empty);
  void close();
  void text(std::string_view bytes);

  std::vector<ElementNode> nodes_;
  // (parent, local name) -> node, the name keyed by parent so that keys stay short.
  std::unordered_map<std::string, std::uint32_t> index_;
  std::vector<Open> open_;
  std::size_t depth_ = 0;  // elements open; open_ keeps their entries, reused
  std::string key_;
};

// Whether the content of a start or empty-element tag (its bytes between '<' and '>' or "/>")
// holds an attribute other than a namespace declaration, after the name's `name_len` bytes.
bool carries_attributes(std::string_view tag, std::size_t name_len);

}  // namespace kestrabel::records
