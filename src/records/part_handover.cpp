/*
 * Writes a PartHandover as a flat byte string and reads it back. The layout is the magic, the
 * start, a flag byte with an optional state, then a flag byte with an optional stop and its state;
 * without either option that is 8 + 8 + 1 + 1 = 18 bytes. Integers are copied in the machine's own
 * byte order, so both processes must share it.
 */
#include "records/part_handover.hpp"

#include <cstring>

namespace kestrabel::records {

namespace {

void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

bool get_u64(std::string_view& in, std::uint64_t& v) {
  if (in.size() < 8) return false;
  std::memcpy(&v, in.data(), 8);
  in.remove_prefix(8);
  return true;
}

void put_state(std::string& out, const xml::ReadingState& state) {
  out += static_cast<char>(state.decoder);
  out += static_cast<char>(state.declared);
  put_u64(out, state.open.size());
  for (const std::string& name : state.open) {
    put_u64(out, name.size());
    out += name;
  }
}

bool get_state(std::string_view& in, xml::ReadingState& state) {
  std::uint64_t count = 0;
  if (in.size() < 2) return false;
  const auto decoder = static_cast<unsigned char>(in[0]);
  if (decoder > static_cast<unsigned char>(xml::Encoding::XUserDefined)) return false;
  state.decoder = static_cast<xml::Encoding>(decoder);
  state.declared = in[1] != 0;
  in.remove_prefix(2);
  // Each name takes at least its 8 length bytes, so a count above the bytes left cannot be right;
  // refusing it here also bounds the loop.
  if (!get_u64(in, count) || count > in.size()) return false;
  state.open.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t n = 0;
    if (!get_u64(in, n) || n > in.size()) return false;
    state.open.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return true;
}

constexpr char kMagic[] = "kkpart1";

}  // namespace

std::string handover_bytes(const PartHandover& handover) {
  // sizeof includes the terminating zero, so the magic takes 8 bytes, and parse_handover compares
  // all of them.
  std::string out(kMagic, sizeof kMagic);
  put_u64(out, handover.start);
  out += static_cast<char>(handover.start_state.has_value());
  if (handover.start_state) put_state(out, *handover.start_state);
  out += static_cast<char>(handover.stop.has_value());
  if (handover.stop) {
    put_u64(out, *handover.stop);
    put_state(out, handover.stop_state);
  }
  return out;
}

bool parse_handover(std::string_view in, PartHandover& handover) {
  if (in.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) return false;
  in.remove_prefix(sizeof kMagic);
  // Filled apart from the caller's value, so a failure halfway leaves `handover` as it was.
  PartHandover read;
  if (!get_u64(in, read.start) || in.empty()) return false;
  const bool has_start = in[0] != 0;
  in.remove_prefix(1);
  if (has_start && !get_state(in, read.start_state.emplace())) return false;
  if (in.empty()) return false;
  const bool has_stop = in[0] != 0;
  in.remove_prefix(1);
  if (has_stop) {
    std::uint64_t stop = 0;
    if (!get_u64(in, stop) || !get_state(in, read.stop_state)) return false;
    read.stop = stop;
  }
  // Bytes left over mean that this is not a hand-over.
  if (!in.empty()) return false;
  handover = std::move(read);
  return true;
}

}  // namespace kestrabel::records
