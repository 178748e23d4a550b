// Every text decoder on arbitrary bytes. Checked for each WHATWG encoding:
// - fatal mode: a failure leaves the output exactly as it was, a success appends valid UTF-8;
// - UTF-8 is accepted exactly when the input is well-formed, and then copied unchanged;
//   utf8_valid, and each validator behind it that this CPU can run, agrees with an independent
//   validator;
// - the single-byte encodings decode byte by byte: the piece decodes exactly when each byte
//   does, into the concatenation of the bytes' characters;
// - replacement fails on any non-empty input;
// - UTF-16 fails on an odd number of bytes;
// and utf8_lossy_append always appends valid UTF-8, equal to the WHATWG decoder's replacement
// mode written out independently.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cpu_features.hpp"
#include "fuzz_common.hpp"
#include "reference_utf8.hpp"
#include "whatwg_labels.hpp"
#include "xml/encoding.hpp"

using namespace kestrabel::xml;

namespace {

bool single_byte(Encoding e) {
  return (e >= Encoding::Ibm866 && e <= Encoding::XMacCyrillic) || e == Encoding::XUserDefined;
}

// Per encoding, what each byte alone decodes to (absent: invalid), filled on first use.
using ByteTable = std::array<std::optional<std::string>, 256>;

const ByteTable& byte_table(Encoding e) {
  static std::array<std::optional<ByteTable>, kkfuzz::kEncodingCount> tables;
  auto& slot = tables[static_cast<std::size_t>(e)];
  if (!slot) {
    slot.emplace();
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      std::string out;
      if (decode_append(e, std::string_view(&c, 1), out)) {
        FUZZ_CHECK(kktest::reference_utf8_valid(out) && !out.empty(), "byte %02x of %d", b, static_cast<int>(e));
        (*slot)[static_cast<std::size_t>(b)] = std::move(out);
      }
      if (b < 0x80) FUZZ_CHECK((*slot)[static_cast<std::size_t>(b)] == std::string(1, c), "ASCII byte %02x changed", b);
    }
  }
  return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string prefix = "pre\xC3\xA9";
  const bool well_formed = kktest::reference_utf8_valid(bytes);
  FUZZ_CHECK(utf8_valid(bytes) == well_formed, "utf8_valid says %d", static_cast<int>(!well_formed));
  FUZZ_CHECK(detail::utf8_valid_portable(data, size) == well_formed, "portable validator says %d",
             static_cast<int>(!well_formed));
#ifdef KESTRABEL_HAVE_AVX2_UTF8
  if (kestrabel::cpu_has_avx2()) {
    FUZZ_CHECK(detail::utf8_valid_avx2(data, size) == well_formed, "AVX2 validator says %d",
               static_cast<int>(!well_formed));
  }
  if (kestrabel::cpu_has_avx512()) {
    FUZZ_CHECK(detail::utf8_valid_avx512(data, size) == well_formed, "AVX-512 validator says %d",
               static_cast<int>(!well_formed));
  }
#endif

  for (int i = 0; i < kkfuzz::kEncodingCount; ++i) {
    const auto e = static_cast<Encoding>(i);
    std::string out = prefix;
    const bool ok = decode_append(e, bytes, out);
    if (!ok) {
      FUZZ_CHECK(out == prefix, "%s: a failure changed the output", std::string(encoding_name(e)).c_str());
    } else {
      FUZZ_CHECK(out.compare(0, prefix.size(), prefix) == 0, "%s overwrote the output", std::string(encoding_name(e)).c_str());
      const std::string_view appended = std::string_view(out).substr(prefix.size());
      FUZZ_CHECK(kktest::reference_utf8_valid(appended) && utf8_valid(appended), "%s appended invalid UTF-8",
                 std::string(encoding_name(e)).c_str());
    }
    if (e == Encoding::Utf8) {
      FUZZ_CHECK(ok == well_formed, "UTF-8 decoder accepts %d, input well-formed %d", ok, well_formed);
      if (ok) FUZZ_CHECK(out.substr(prefix.size()) == bytes, "UTF-8 input was changed");
    } else if (e == Encoding::Replacement) {
      FUZZ_CHECK(ok == bytes.empty(), "replacement accepted non-empty input");
    } else if (e == Encoding::Utf16Be || e == Encoding::Utf16Le) {
      if (size % 2 == 1) FUZZ_CHECK(!ok, "UTF-16 accepted an odd number of bytes");
    } else if (single_byte(e)) {
      const ByteTable& table = byte_table(e);
      std::string expected = prefix;
      bool all = true;
      for (const unsigned char b : bytes) {
        if (!table[b]) {
          all = false;
          break;
        }
        expected += *table[b];
      }
      FUZZ_CHECK(ok == all, "%s: piece and bytes disagree", std::string(encoding_name(e)).c_str());
      if (ok) FUZZ_CHECK(out == expected, "%s: piece is not the bytes' characters", std::string(encoding_name(e)).c_str());
    }
    // Decoding is a function of the input alone.
    std::string again;
    FUZZ_CHECK(decode_append(e, bytes, again) == ok, "second decode disagrees");
    if (ok) FUZZ_CHECK(again == out.substr(prefix.size()), "second decode gives other text");
  }

  std::string lossy = prefix;
  utf8_lossy_append(bytes, lossy);
  FUZZ_CHECK(lossy.compare(0, prefix.size(), prefix) == 0, "lossy overwrote the output");
  const std::string_view appended = std::string_view(lossy).substr(prefix.size());
  FUZZ_CHECK(kktest::reference_utf8_valid(appended), "lossy UTF-8 is not valid UTF-8");
  FUZZ_CHECK(appended == kktest::reference_utf8_lossy(bytes), "lossy UTF-8 differs from the WHATWG decoder");
  return 0;
}
