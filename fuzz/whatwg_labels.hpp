// Every label of the WHATWG Encoding Standard with the name of the encoding it names, taken at
// build time from the standard's encodings.json (the build writes whatwg_labels.inc).
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "xml/encoding.hpp"

namespace kkfuzz {

struct LabelEntry {
  std::string_view label;
  std::string_view name;
};

inline constexpr LabelEntry kLabels[] = {
#include "whatwg_labels.inc"
};
inline constexpr std::size_t kLabelCount = sizeof(kLabels) / sizeof(kLabels[0]);

inline constexpr int kEncodingCount = static_cast<int>(kestrabel::xml::Encoding::XUserDefined) + 1;

// The encoding whose standard name is `name`, found through encoding_name.
inline std::optional<kestrabel::xml::Encoding> encoding_named(std::string_view name) {
  for (int i = 0; i < kEncodingCount; ++i) {
    const auto e = static_cast<kestrabel::xml::Encoding>(i);
    if (kestrabel::xml::encoding_name(e) == name) return e;
  }
  return std::nullopt;
}

}  // namespace kkfuzz
