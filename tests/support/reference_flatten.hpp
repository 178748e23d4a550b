// A plain recursive reading of the trimming, flattening and batch rules, for comparison with
// the module's own (non-recursive, allocation-sparing) implementation, by the C++ tests and the
// fuzz targets. Meant for shallow trees.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kktest {

using Value = std::optional<std::string>;

// An element tree in a plain copyable form.
struct Recipe {
  std::string name;
  std::string text;
  std::vector<Recipe> children;
};

// The White_Space property of Unicode (PropList.txt), as code points.
inline constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                           0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                           0x2029, 0x202F, 0x205F, 0x3000};

inline bool white_space(std::uint32_t c) {
  for (char32_t w : kWhiteSpace) {
    if (w == c) return true;
  }
  return false;
}

// Code points of valid UTF-8 with their byte offsets.
inline std::vector<std::pair<std::size_t, std::uint32_t>> code_points(std::string_view s) {
  std::vector<std::pair<std::size_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(i, cp);
    i += n;
  }
  return out;
}

inline Value reference_trim(std::string_view s) {
  const auto cps = code_points(s);
  std::size_t first = 0, last = cps.size();
  while (first < last && white_space(cps[first].second)) ++first;
  while (last > first && white_space(cps[last - 1].second)) --last;
  if (first == last) return std::nullopt;
  const std::size_t begin = cps[first].first;
  const std::size_t end = last == cps.size() ? s.size() : cps[last].first;
  return std::string(s.substr(begin, end - begin));
}

struct Fields {
  std::vector<std::string> names;
  std::vector<Value> values;

  bool has(const std::string& key) const {
    for (const auto& n : names) {
      if (n == key) return true;
    }
    return false;
  }
  void assign(const std::string& key, Value value) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) {
        values[i] = std::move(value);
        return;
      }
    }
    names.push_back(key);
    values.push_back(std::move(value));
  }
};

// `Node` is any tree with `name`, `text` and `children` (Recipe, or the module's XmlNode).
template <class Node>
Fields reference_flatten(const Node& node) {
  Fields f;
  for (const Node& c : node.children) {
    if (c.children.empty()) {
      const std::string key = f.has(c.name) ? node.name + "_" + c.name : c.name;
      f.assign(key, reference_trim(c.text));
    } else {
      const Fields sub = reference_flatten(c);
      for (std::size_t i = 0; i < sub.names.size(); ++i) {
        const std::string key = f.has(sub.names[i]) ? c.name + "_" + sub.names[i] : sub.names[i];
        f.assign(key, sub.values[i]);
      }
    }
  }
  return f;
}

struct ReferenceBatch {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> cells;
  std::size_t rows = 0;

  void push(const Fields& f) {
    for (const auto& n : f.names) {
      bool found = false;
      for (const auto& c : columns) found = found || c == n;
      if (!found) {
        columns.push_back(n);
        cells.emplace_back(rows, std::nullopt);
      }
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
      Value v;
      for (std::size_t i = 0; i < f.names.size(); ++i) {
        if (f.names[i] == columns[c]) v = f.values[i];
      }
      cells[c].push_back(std::move(v));
    }
    ++rows;
  }
};

}  // namespace kktest
