// The walk over one scanned buffer (see KindWalkFn): text and plain tags cut from the masks,
// their bytes delivered only as views into the buffer. Written once and compiled once per CPU target: each .cpp that
// includes this header gets its own copy (everything here has internal linkage), so code built
// with wider instructions never stands in for the portable one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "xml/skim_bits.hpp"
#include "xml/structural_scan.hpp"

namespace kestrabel::xml {
namespace {

// What the walk does with events, per output kind. stops_before_end: whether the walk must stop
// before text that runs to the buffer's end (kinds must not split it; a count ignores text).
// Each event comes with its bytes as the reader delivers them (`bytes`: text, the tag's content,
// the end tag's name, a section's content), which only the views look at; tags also with
// their raw name bytes, which only a count by name looks at.
inline constexpr bool stops_before_end(const RecordCount&) { return false; }
// Whether the walk may take an element whose content is only text as one step (a count
// delivers no events, so it need not have room for them one by one).
inline constexpr bool takes_leaves(const RecordCount&) { return true; }
inline bool output_full(const RecordCount&) { return false; }
inline bool output_room(const RecordCount&) { return true; }
inline void put_text(RecordCount&, bool, std::string_view) {}
// `depth`: open elements after the event.
inline void put_start(RecordCount&, std::size_t, const char*, std::size_t, std::string_view) {}
inline void put_end(RecordCount& out, std::size_t depth, std::string_view) { out.count += depth == 1; }
inline void put_empty(RecordCount& out, std::size_t depth, const char*, std::size_t, std::string_view) {
  out.count += depth == 1;
}
inline void put_event(RecordCount& out, XmlEventKind kind, std::size_t depth, std::string_view) {
  out.count += (kind == XmlEventKind::EndTag || kind == XmlEventKind::EmptyTag) && depth == 1;
}
inline void put_section(RecordCount&, XmlEventKind, std::size_t, std::string_view) {}

// Whether the raw name has the local name of `out`: the name itself, or it after a ':'.
inline bool is_record_name(const NamedCount& out, const char* raw, std::size_t n) {
  const std::size_t m = out.record_len;
  if (n < m || std::memcmp(raw + n - m, out.record, m) != 0) return false;
  return n == m || raw[n - m - 1] == ':';
}
inline constexpr bool stops_before_end(const NamedCount&) { return false; }
// A leaf taken as one step would hide its start tag's name, which may be a record's.
inline constexpr bool takes_leaves(const NamedCount&) { return false; }
inline bool output_full(const NamedCount&) { return false; }
inline bool output_room(const NamedCount&) { return true; }
inline void put_text(NamedCount&, bool, std::string_view) {}
inline void put_start(NamedCount& out, std::size_t depth, const char* name, std::size_t n, std::string_view) {
  if (out.record_depth == 0 && is_record_name(out, name, n)) out.record_depth = depth;
}
inline void put_end(NamedCount& out, std::size_t depth, std::string_view) {
  if (depth + 1 == out.record_depth) {
    ++out.count;
    out.record_depth = 0;
  }
}
inline void put_empty(NamedCount& out, std::size_t, const char* name, std::size_t n, std::string_view) {
  out.count += out.record_depth == 0 && is_record_name(out, name, n);
}
inline void put_event(NamedCount& out, XmlEventKind kind, std::size_t depth, std::string_view name) {
  if (kind == XmlEventKind::StartTag) {
    put_start(out, depth, name.data(), name.size(), {});
  } else if (kind == XmlEventKind::EmptyTag) {
    put_empty(out, depth, name.data(), name.size(), {});
  } else if (kind == XmlEventKind::EndTag) {
    put_end(out, depth, {});
  }
}
inline void put_section(NamedCount&, XmlEventKind, std::size_t, std::string_view) {}

// Views: every event with its bytes in the buffer (see ViewOutput).
inline constexpr bool stops_before_end(const ViewOutput&) { return true; }
inline constexpr bool takes_leaves(const ViewOutput&) { return false; }
inline bool output_full(const ViewOutput& out) { return out.filled >= out.capacity; }
inline bool output_room(const ViewOutput& out) { return out.filled + 2 <= out.capacity; }  // a round adds two
inline void put_view(ViewOutput& out, XmlEventKind kind, std::size_t name_len, std::string_view bytes) {
  out.events[out.filled++] = XmlEventView{kind, name_len, bytes};
}
inline void put_text(ViewOutput& out, bool present, std::string_view bytes) {
  out.events[out.filled] = XmlEventView{XmlEventKind::Text, 0, bytes};
  out.filled += present;
}
// Whether white space only between two tags may be left out (see ViewOutput).
inline bool skips_blank(const ViewOutput& out) { return out.skip_blank; }
template <class Output>
inline constexpr bool skips_blank(const Output&) {
  return false;
}
inline void put_start(ViewOutput& out, std::size_t, const char*, std::size_t n, std::string_view bytes) {
  put_view(out, XmlEventKind::StartTag, n, bytes);
}
inline void put_end(ViewOutput& out, std::size_t, std::string_view bytes) { put_view(out, XmlEventKind::EndTag, 0, bytes); }
inline void put_empty(ViewOutput& out, std::size_t, const char*, std::size_t n, std::string_view bytes) {
  put_view(out, XmlEventKind::EmptyTag, n, bytes);
}
inline void put_section(ViewOutput& out, XmlEventKind kind, std::size_t, std::string_view bytes) {
  put_view(out, kind, 0, bytes);
}

// The end of a comment, CDATA section or instruction whose content starts at `from`: the
// first '>' at from + suffix_len or later whose preceding bytes are `suffix`, searched in the
// '>' mask up to `len`; len when there is none.
inline std::size_t delimited_end(const ScanBuffer& in, std::size_t len, std::size_t from, const char* suffix,
                                 std::size_t suffix_len) {
  const char* const b = reinterpret_cast<const char*>(in.bytes);
  std::size_t p = from + suffix_len;
  while (p < len) {
    const std::uint64_t ahead = window(in.gt, p);
    if (ahead == 0) {
      p += 64;
      continue;
    }
    const std::size_t g = p + first_bit(ahead);
    if (g >= len) break;
    if (std::memcmp(b + g - suffix_len, suffix, suffix_len) == 0) return g;
    p = g + 1;
  }
  return len;
}

// The walk's working state. It lives in walk_buffer's frame and the steps are inlined into it,
// so the compiler keeps these in registers: stores into the name store cannot alias them, as
// they could the fields of the arguments.
template <class Output>
struct Walk {
  const ScanBuffer& in;
  const std::size_t len;
  char* const stack;
  std::size_t* const starts;
  const std::size_t bytes_cap;   // the stack has kSlack writable bytes past this
  const std::size_t starts_cap;
  std::size_t size;
  std::size_t depth;
  Output out;
};

// The end tag at q, whose text ends at `next`. It matches the innermost name when its bytes are
// that name followed by '>'; for a name without quotes or '>', that '>' closes the tag. Anything
// else (white space before the '>', a mismatch, no open element) is left to the general way
// (false). A flagged entry (kQuotedName) puts `gt` far past `next`.
template <class Output>
[[gnu::always_inline]] inline bool walk_end_tag(Walk<Output>& w, std::size_t q, std::size_t next, std::size_t& gt) {
  const char* const b = reinterpret_cast<const char*>(w.in.bytes);
  const std::size_t from = q + 2;
  const std::size_t top = w.starts[w.depth];
  const std::size_t name_len = w.size - top;
  gt = from + name_len;
  if (gt >= next || b[gt] != '>') return false;
  if (!(name_len <= kSlack ? same_prefix16(w.stack + top, b + from, name_len)
                           : same_bytes(w.stack + top, b + from, name_len))) {
    return false;
  }
  w.size = top;
  --w.depth;
  put_end(w.out, w.depth, std::string_view(b + from, name_len));
  return true;
}

// The markup at q that opens with "<!" or "<?": comments, CDATA sections and instructions
// other than XML declarations (which may set the decoder), when they end in this buffer.
template <class Output>
[[gnu::always_inline]] inline bool walk_bang_or_instruction(Walk<Output>& w, std::size_t q, char c, std::size_t& gt) {
  const char* const b = reinterpret_cast<const char*>(w.in.bytes);
  const XmlEventKind kind = c == '?'                                      ? XmlEventKind::ProcessingInstruction
                            : b[q + 2] == '-' && b[q + 3] == '-'          ? XmlEventKind::Comment
                            : std::memcmp(b + q + 2, "[CDATA[", 7) == 0 ? XmlEventKind::CData
                                                                          : XmlEventKind::EndOfInput;
  std::size_t end = w.len;
  std::size_t content = 0;  // where the content starts; it ends before the closing bytes
  std::size_t closing = 0;
  if (kind == XmlEventKind::Comment) {
    content = q + 4;
    closing = 2;
    end = delimited_end(w.in, w.len, content, "--", 2);
  } else if (kind == XmlEventKind::CData) {
    content = q + 9;
    closing = 2;
    end = delimited_end(w.in, w.len, content, "]]", 2);
  } else if (kind == XmlEventKind::ProcessingInstruction) {
    content = q + 2;
    closing = 1;
    end = delimited_end(w.in, w.len, content, "?", 1);
    // "xml" alone or followed by white space makes a declaration.
    if (end < w.len && end >= q + 6 && std::memcmp(b + q + 2, "xml", 3) == 0 &&
        (end == q + 6 || is_space(b[q + 5]))) {
      return false;
    }
  }
  if (end >= w.len) return false;
  gt = end;
  put_section(w.out, kind, w.depth, std::string_view(b + content, end - closing - content));
  return true;
}

// The start or empty-element tag at q, whose text ends at `next`, when its closing '>' lies in
// the next 64 bytes and before `next` (a '<' inside its quotes goes the general way). Where the
// output allows, an element whose text is followed by its own end tag is taken whole: its name
// is compared with the end tag's bytes in the buffer and never goes on the stack; `gt` and
// `after` are then those of the end tag.
template <class Output>
[[gnu::always_inline]] inline bool walk_start_tag(Walk<Output>& w, std::size_t q, std::size_t next, std::size_t& gt,
                                                  std::size_t& after) {
  const char* const b = reinterpret_cast<const char*>(w.in.bytes);
  const std::size_t from = q + 1;
  std::uint64_t quote = near_window(w.in.quote, from);
  std::size_t close = first_bit(near_window(w.in.gt, from));
  std::uint64_t space = near_window(w.in.space, from);
  // The first '>' closes the tag when the quotes before it, if any, are of one kind and even
  // in number (as tag_close_in finds first), which holds for nearly every tag with attributes.
  const std::uint64_t before = bits_below(quote, close);
  const std::uint64_t dq_before = bits_below(near_window(w.in.dquote, from), close);
  if (!(close < kNear && (before == 0 || ((dq_before == before || dq_before == 0) &&
                                          !__builtin_parityll(before))))) [[unlikely]] {
    close = tag_close_in(near_window(w.in.gt, from), quote, near_window(w.in.dquote, from));
    if (close >= kNear) {
      quote = window(w.in.quote, from);
      close = tag_close_in(window(w.in.gt, from), quote, window(w.in.dquote, from));
      space = window(w.in.space, from);
      if (close == 64) {
        // A tag longer than a window, whose name ends within the first one.
        if (space == 0) return false;
        close = long_tag_close(w.in, w.len, from) - from;
        if (from + close >= w.len) return false;
      }
    }
  }
  // The name ends within the windows: at the first white space, or at the closing '>' before it.
  const unsigned name_end = static_cast<unsigned>(std::min<std::size_t>(first_bit(space), close));
  const std::size_t quoted_name = bits_below(quote, name_end) != 0 ? kQuotedName : 0;
  gt = from + close;
  if (next <= gt) return false;  // a '<' inside the tag's quotes
  // b[gt - 1] is at least the '<' at q.
  const char* const content = b + from;
  if (b[gt - 1] == '/') {
    // close >= 1 here: b[gt - 1] is the '<' at q when close is 0.
    put_empty(w.out, w.depth, content, std::min<std::size_t>(name_end, close - 1),
              std::string_view(content, close - 1));
    return true;
  }
  const unsigned name_len = name_end;
  if constexpr (takes_leaves(Output{})) {
    if (quoted_name == 0 && name_len <= kSlack && b[next + 1] == '/') {
      const std::size_t end_gt = next + 2 + name_len;
      const std::size_t end_after = next_lt(w.in, w.len, next + 1);
      if (end_gt < end_after && b[end_gt] == '>' && same_prefix16(content, b + next + 2, name_len)) {
        put_end(w.out, w.depth, {});  // opened and closed again: the depth after it is the one before
        gt = end_gt;
        after = end_after;
        return true;
      }
    }
  }
  if (w.size + name_len > w.bytes_cap || w.depth + 2 > w.starts_cap) [[unlikely]] return false;  // no room
  std::memcpy(w.stack + w.size, content, kSlack);
  if (name_len > kSlack) std::memcpy(w.stack + w.size, content, name_len);
  w.starts[++w.depth] = w.size | quoted_name;
  w.size += name_len;
  put_start(w.out, w.depth, content, name_len, std::string_view(content, close));
  return true;
}

// The walk. It steps from '<' to '<', each found from the one before, so finding the next tag
// never waits for the current one to be cut.
template <class Output>
void walk_buffer(const ScanBuffer& in, const std::size_t len, WalkNames& names, WalkState& state, Output& result) {
  std::size_t q = state.pos;  // where the next construct starts
  if (q >= len || !output_room(result)) return;
  Walk<Output> w{in, len, names.bytes, names.starts, names.bytes_cap, names.starts_cap, names.size, names.depth, result};
  if (in.bytes[q] != '<') {
    const std::size_t lt = next_lt(in, len, q);
    if (lt >= len) return;  // text to the buffer's end
    put_text(w.out, true, std::string_view(reinterpret_cast<const char*>(in.bytes) + q, lt - q));
    q = lt;
  }
  // Each round: the construct at q and the text after it. A '<' that ends the buffer, or the
  // end itself, reads a '!' placed after the buffer and stops the loop.
  while (output_room(w.out)) {
    const char c = static_cast<char>(in.bytes[q + 1]);
    const std::size_t next = next_lt(in, len, q + 1);
    std::size_t gt;
    std::size_t after = next;  // the '<' after the text that follows the construct
    const bool markup = static_cast<unsigned char>(c) <= '?' && (c == '!' || c == '?');  // few names start so low
    if (markup) [[unlikely]] {
      if (!walk_bang_or_instruction(w, q, c, gt)) break;
      after = next_lt(in, len, gt + 1);  // a comment or section may hold a '<'
    } else {
      if (c == '/' ? !walk_end_tag(w, q, next, gt) : !walk_start_tag(w, q, next, gt, after)) break;
    }
    if (stops_before_end(w.out) && after >= len) {
      q = gt + 1;  // any text after the construct runs to the buffer's end
      break;
    }
    const std::size_t text_len = after - gt - 1;
    bool present = text_len > 0;
    if (present && skips_blank(w.out) && text_len < kNear && !markup) {
      // White space only between this tag and the next one ('<' then neither '!' nor '?').
      if ((~near_window(in.space, gt + 1) << (64 - text_len)) == 0) {
        const char following = static_cast<char>(in.bytes[after + 1]);
        present = following == '!' || following == '?';
      }
    }
    put_text(w.out, present, std::string_view(reinterpret_cast<const char*>(in.bytes) + gt + 1, text_len));
    q = after;
  }
  names.size = w.size;
  names.depth = w.depth;
  state.pos = q;
  result = w.out;
}

}  // namespace
}  // namespace kestrabel::xml
