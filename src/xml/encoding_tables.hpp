// Tables of the WHATWG Encoding Standard, defined in encoding_tables.cpp, which
// tools/gen_encoding_tables.py generates from data/whatwg (names, labels and indexes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xml/encoding.hpp"

namespace kestrabel::xml::tables {

inline constexpr std::size_t kEncodingCount = static_cast<std::size_t>(Encoding::XUserDefined) + 1;

// The standard's name of each encoding, indexed by Encoding.
extern const std::string_view kEncodingNames[kEncodingCount];

struct LabelEntry {
  std::string_view label;  // lower case, as listed by the standard
  Encoding encoding;
};

// Every label of the standard, sorted by its bytes for binary search.
extern const LabelEntry kLabels[];
extern const std::size_t kLabelCount;
extern const std::size_t kLongestLabel;

// Index single-byte of each single-byte encoding, by Encoding (null for the others): entry
// byte - 0x80 is the code point of that byte, 0 when the byte has none.
extern const std::uint16_t* const kSingleByteIndex[kEncodingCount];

// A multi-byte index held as one array over the pointers first .. first + size - 1;
// 0 means "no code point" (no index maps a pointer to U+0000).
struct PointerIndex {
  std::uint32_t first;
  std::uint32_t size;
  const std::uint16_t* code_points;
};

extern const PointerIndex kIndexGb18030;
extern const PointerIndex kIndexBig5;
extern const PointerIndex kIndexJis0208;
extern const PointerIndex kIndexJis0212;
extern const PointerIndex kIndexEucKr;

// Big5 maps some pointers above the Basic Multilingual Plane, all into plane 2: bit
// (pointer - kIndexBig5.first) set means the code point is 0x20000 + the stored value.
extern const std::uint32_t kBig5Plane2Bits[];

// Index gb18030 ranges: (pointer, code point) pairs in ascending order.
struct RangeEntry {
  std::uint32_t pointer;
  std::uint32_t code_point;
};
extern const RangeEntry kGb18030Ranges[];
extern const std::size_t kGb18030RangeCount;

// The index code point for `pointer`, or 0 when the index has none.
inline std::uint32_t index_code_point(const PointerIndex& index, std::uint32_t pointer) {
  const std::uint32_t at = pointer - index.first;  // wraps above size when pointer < first
  return at < index.size ? index.code_points[at] : 0;
}

}  // namespace kestrabel::xml::tables
