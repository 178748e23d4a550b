// Encoding names, the label lookup and the dispatch of decode_append to the decoders.
#include "xml/encoding.hpp"

#include <algorithm>
#include <cstddef>

#include "xml/decoders.hpp"
#include "xml/encoding_tables.hpp"

namespace kestrabel::xml {
namespace {

// Form feed counts here, unlike in the is_space of encoding_sniff.cpp, because labels follow the
// standard's ASCII white space.
bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  const auto at = static_cast<std::size_t>(encoding);
  return at < tables::kEncodingCount ? tables::kEncodingNames[at] : std::string_view{};
}

// Normalises the label into a stack buffer, then binary searches the sorted table: " UTF-8 " is
// trimmed to five bytes and looked up as "utf-8".
std::optional<Encoding> encoding_for_label(std::string_view label) {
  std::size_t begin = 0;
  std::size_t end = label.size();
  while (begin < end && is_ascii_white_space(label[begin])) ++begin;
  while (end > begin && is_ascii_white_space(label[end - 1])) --end;
  const std::size_t length = end - begin;
  if (length == 0 || length > tables::kLongestLabel) return std::nullopt;

  // ASCII lower case only: other bytes stay as they are and then match no label.
  char lowered[64];
  // Keeps the copy below inside the buffer even if the table's longest label grows past it.
  if (length > sizeof lowered) return std::nullopt;
  for (std::size_t k = 0; k < length; ++k) {
    const char c = label[begin + k];
    lowered[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lowered, length);

  const tables::LabelEntry* first = tables::kLabels;
  const tables::LabelEntry* last = first + tables::kLabelCount;
  const tables::LabelEntry* found =
      std::lower_bound(first, last, key, [](const tables::LabelEntry& e, std::string_view k) { return e.label < k; });
  // lower_bound gives the first entry not below the key, which may be a different label or the
  // end, so equality is still checked.
  if (found == last || found->label != key) return std::nullopt;
  return found->encoding;
}

bool decode_append(Encoding encoding, std::string_view bytes, std::string& out) {
  switch (encoding) {
    case Encoding::Utf8:
      // Validation comes first because a failure must leave `out` unchanged.
      if (!utf8_valid(bytes)) return false;
      out.append(bytes);
      return true;
    // GBK shares this decoder, as in the standard, where the two differ only when encoding.
    case Encoding::Gbk:
    case Encoding::Gb18030:
      return detail::decode_gb18030(bytes, out);
    case Encoding::Big5:
      return detail::decode_big5(bytes, out);
    case Encoding::EucJp:
      return detail::decode_euc_jp(bytes, out);
    case Encoding::Iso2022Jp:
      return detail::decode_iso_2022_jp(bytes, out);
    case Encoding::ShiftJis:
      return detail::decode_shift_jis(bytes, out);
    case Encoding::EucKr:
      return detail::decode_euc_kr(bytes, out);
    case Encoding::Replacement:
      // The replacement decoder reports an error for any input at all.
      return bytes.empty();
    case Encoding::Utf16Be:
      return detail::decode_utf16(bytes, true, out);
    case Encoding::Utf16Le:
      return detail::decode_utf16(bytes, false, out);
    case Encoding::XUserDefined:
      return detail::decode_x_user_defined(bytes, out);
    // The single-byte encodings land here and are told apart by table rather than by case.
    default:
      break;
  }
  const auto at = static_cast<std::size_t>(encoding);
  // The bound check covers an enum value cast from a number outside the list; a null entry means
  // no single-byte index, and the call fails.
  const std::uint16_t* index = at < tables::kEncodingCount ? tables::kSingleByteIndex[at] : nullptr;
  if (index == nullptr) return false;
  return detail::decode_single_byte(index, bytes, out);
}

}  // namespace kestrabel::xml
