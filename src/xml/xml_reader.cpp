// The XML pull tokenizer. Each buffer fill is first scanned for its structural bytes (stage
// one, structural_scan); events are then cut by reading 64-bit windows of those masks at the
// current position, so text and ordinary tags cost a few bit operations and no byte loop.
// Markup is always scanned as ASCII bytes; the decoder only travels with the events.
#include "xml/xml_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "common/interrupt.hpp"
#include "xml/doctype.hpp"
#include "xml/encoding_sniff.hpp"
#include "xml/input_source.hpp"
#include "xml/name_stack.hpp"
#include "xml/skim_walk.hpp"
#include "xml/structural_scan.hpp"

namespace kestrabel::xml {
namespace {

constexpr std::uint64_t kCdataOpenLength = 9;  // "<![CDATA["
constexpr std::string_view kUnknownSymbol = "unknown or missed symbol in markup";
constexpr std::string_view kPiNotClosed =
    "processing instruction or xml declaration not closed: `?>` not found before end of input";
constexpr std::string_view kCommentNotClosed = "comment not closed: `-->` not found before end of input";
constexpr std::string_view kDocTypeNotClosed = "DOCTYPE not closed: `>` not found before end of input";
constexpr std::string_view kCDataNotClosed = "CDATA not closed: `]]>` not found before end of input";
constexpr std::string_view kTagNotClosed = "tag not closed: `>` not found before end of input";
constexpr std::string_view kDocTypeNoName = "`<!DOCTYPE>` declaration does not contain a name of a document type";

inline unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

class XmlReader {
 public:
  explicit XmlReader(int fd) : source_(fd), kernels_(&best_structural_kernels()) {}
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // How an event's bytes reach the caller. Copy: appended to `out`. View: `view` shows them,
  // in the buffer where the event lies in one fill, else in `out` (emptied first). Skip: not
  // at all; only tag and instruction bytes are gathered (into scratch_), and only when they
  // span two buffer fills.
  enum class Deliver { Skip, Copy, View };

  template <Deliver D>
  bool next(std::string& out, std::string_view& view, XmlEvent& event, XmlStreamError& error);

  // Events without their bytes, handed to `out` (a count) until the input ends or an error
  // (returns false).
  template <class Output, class WalkFn>
  bool skim(Output& out, WalkFn walk, XmlStreamError& error);
  bool skim_count(RecordCount& out, XmlStreamError& error) { return skim(out, kernels_->walk_count, error); }
  bool skim_named_count(NamedCount& out, XmlStreamError& error) {
    return skim(out, kernels_->walk_named_count, error);
  }

  // Events from the walk while it cuts them, else one the reader's way (read_event_views).
  bool views(ViewOutput& out, std::string& spill, Encoding& decoder, XmlStreamError& error) {
    out.filled = 0;
    decoder = decoder_;
    if (pos_ < len_) {
      WalkState state{pos_};
      kernels_->walk_views(scan_, len_, open_.fields_for_walk(), state, out);
      pos_ = state.pos;
      if (out.filled > 0) return true;
    }
    XmlEvent event;
    std::string_view bytes;
    if (!next<Deliver::View>(spill, bytes, event, error)) return false;
    out.events[0] = XmlEventView{event.kind, event.name_len, bytes};
    out.filled = 1;
    decoder = event.decoder;
    return true;
  }

  // The file offset of bytes the last views() or next<View> showed.
  std::uint64_t view_offset(std::string_view bytes) const {
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(scan_.bytes);
    if (at >= begin && at <= begin + len_) return base_ + (at - begin);
    return spilled_content_at_;
  }
  // The file offset of the '<' of a tag whose bytes the last views() or next<View> showed.
  std::uint64_t tag_offset(std::string_view bytes) const {
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(scan_.bytes);
    if (at > begin && at <= begin + len_) return base_ + (at - begin) - 1;
    return spilled_at_;
  }
  // How many bytes past `bytes` may be read: the buffer's slack, for bytes shown in the buffer.
  std::size_t readable_after(std::string_view bytes) const {
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(scan_.bytes);
    return at >= begin && at + bytes.size() <= begin + len_ ? kBufferSlack : 0;
  }
  std::size_t open_depth() const { return open_.depth(); }
  // An error of the event read last, placed where that event began.
  bool failed(XmlStreamError& error) const {
    if (!error.has_offset()) error.at(event_start_);
    return false;
  }
  ReadingState state() const {
    ReadingState state{decoder_, decoder_declared_, {}};
    for (std::size_t level = 1; level <= open_.depth(); ++level) state.open.emplace_back(open_.at(level));
    return state;
  }
  // Goes on at `offset` of the file in `state`.
  bool restart_at(std::uint64_t offset, const ReadingState& state, XmlStreamError& error) {
    if (!source_.seek(offset, error)) {
      finish_input();
      return false;
    }
    go_on_as(offset, state);
    return true;
  }
  // Takes what comes next from the source as the file's bytes from `offset` on, in `state`.
  void go_on_as(std::uint64_t offset, const ReadingState& state) {
    started_ = true;
    base_ = offset;
    pos_ = len_ = 0;
    eof_ = false;
    decoder_ = state.decoder;
    decoder_declared_ = state.declared;
    open_.clear();
    for (const std::string& name : state.open) open_.push(name.data(), name.size());
  }

  void set_kernels(const StructuralKernels& kernels) { kernels_ = &kernels; }
  void set_keep_content(bool keep) { keep_content_ = keep; }
  void limit_reads(std::size_t bytes) { source_.limit_reads(bytes); }


 private:
  enum class Fill { Data, End, Failed };
  // What the fast path made of the construct at pos_: an event (or an error in it), or nothing
  // because the construct is not cut from the masks alone.
  enum class Cut { Event, Failed, None };

  // Bytes of one construct collected across buffer refills.
  struct Gather {
    std::string* keep;  // receives the bytes; null when nobody needs them
    bool always;        // copy even when the construct lies in one buffer
    std::size_t earlier = 0;         // bytes of the construct in earlier fills
    unsigned char tail[2] = {0, 0};  // the last two of them (tail[1] the last)

    void add(const unsigned char* p, std::size_t n) {
      if (keep != nullptr) keep->append(reinterpret_cast<const char*>(p), n);
      if (n >= 2) {
        tail[0] = p[n - 2];
        tail[1] = p[n - 1];
      } else if (n == 1) {
        tail[0] = tail[1];
        tail[1] = p[0];
      }
      earlier += n;
    }
    // Whether finish() returns the bytes from `keep` (rather than from the buffer).
    bool kept() const { return keep != nullptr && (always || earlier > 0); }
    // The whole construct, given its last piece. Where nothing is kept and the construct spans
    // fills, this is only the last piece (its callers do not look at the bytes).
    std::string_view finish(const unsigned char* p, std::size_t n) {
      if (kept()) {
        const std::size_t base = keep->size() - earlier;
        keep->append(reinterpret_cast<const char*>(p), n);
        return std::string_view(keep->data() + base, keep->size() - base);
      }
      return std::string_view(reinterpret_cast<const char*>(p), n);
    }
    // The byte `k` (1 or 2) places before position q of the buffer whose piece began at start.
    unsigned char before(const unsigned char* buf, std::size_t start, std::size_t q, std::size_t k) const {
      const std::size_t in = q - start;
      return in >= k ? buf[q - k] : tail[2 - (k - in)];
    }
  };

  bool prepare(XmlEvent& event, XmlStreamError& error);
  bool start(XmlStreamError& error);
  Fill load(std::size_t keep, XmlStreamError& error);
  Fill refill(XmlStreamError& error) { return load(len_, error); }
  bool worth_topping_up() const;
  void scan_buffer();
  void finish_input() {
    finished_ = true;
    pos_ = len_ = 0;
  }
  int peek(XmlStreamError& error);
  bool fail_syntax(std::string_view detail, XmlStreamError& error);

  std::size_t find(const std::uint64_t* mask, std::size_t from) const;
  unsigned near_tag_close(std::size_t from) const;
  template <Deliver D>
  Cut cut_section(std::string& out, std::string_view& view, XmlEvent& event);
  std::size_t next_lt(std::size_t p) const;

  template <Deliver D>
  Cut cut_in_buffer(std::string& out, std::string_view& view, XmlEvent& event, XmlStreamError& error);
  // In the buffer: the name lies in the read buffer, readable for kSlack bytes past it.
  template <bool Capture>
  bool start_tag(std::string& out, std::string_view content, std::size_t name_len, bool quoted, bool in_buffer,
                 XmlEvent& event);
  template <bool Capture>
  bool end_tag(std::string& out, std::string_view& name, bool in_buffer, XmlEvent& event, XmlStreamError& error);
  [[gnu::cold]] bool fail_end_tag(std::string_view name, XmlStreamError& error);

  template <bool Capture>
  bool read_text(std::string& out, std::size_t start, XmlEvent& event, XmlStreamError& error);
  template <bool Capture>
  bool read_markup(std::string& out, XmlEvent& event, XmlStreamError& error);
  template <bool Capture>
  bool scan_tag(std::string& out, std::string_view& content, XmlStreamError& error);
  template <bool Capture>
  bool scan_delimited(std::string* keep, std::string_view suffix, std::string_view not_closed,
                      std::string_view& content, XmlStreamError& error);
  template <bool Capture>
  bool read_instruction(std::string& out, XmlEvent& event, XmlStreamError& error);
  template <bool Capture>
  bool read_bang(std::string& out, XmlEvent& event, XmlStreamError& error);
  template <bool Capture>
  bool read_doctype(std::string& out, XmlEvent& event, XmlStreamError& error);

  // A name for an error message: decoded with the current decoder, empty if it cannot be.
  std::string message_name(std::string_view raw) const {
    std::string text;
    if (!decode_append(decoder_, raw, text)) text.clear();
    return text;
  }

  InputSource source_;
  const StructuralKernels* kernels_;
  std::size_t len_ = 0;  // valid bytes in scan_.bytes; 0 once finished
  std::size_t pos_ = 0;  // next unread byte
  std::uint64_t base_ = 0;  // the file offset of the buffer's first byte
  std::uint64_t spilled_at_ = 0;  // the file offset of the last event read the general way
  std::uint64_t spilled_content_at_ = 0;  // and of its content (a CDATA section's, after "<![CDATA[")
  std::uint64_t event_start_ = 0;  // where the last event read the general way began
  std::string_view last_tag_name_;  // skimming: the name of the last start or empty-element tag
  bool started_ = false;
  bool eof_ = false;       // the source has ended
  bool finished_ = false;  // end of input reported, or a read or syntax error
  bool decoder_declared_ = false;
  bool keep_content_ = true;  // see set_keep_content
  Encoding decoder_ = Encoding::Utf8;
  NameStack open_;
  std::string scratch_;  // tag and instruction bytes gathered across fills when not capturing
  ScanBuffer scan_{};          // the buffer, with its masks
};

void XmlReaderDeleter::operator()(XmlReader* reader) const { delete reader; }

bool XmlReader::fail_syntax(std::string_view detail, XmlStreamError& error) {
  error = XmlStreamError::syntax(detail);
  finish_input();
  return false;
}

void XmlReader::scan_buffer() {
  kernels_->scan(scan_, len_);
}

// First fill: read until the longest byte-order pattern (4 bytes) can be told, then pick the
// decoder from the first bytes and skip a byte-order mark. A UTF-16 document is transcoded
// from here on, so its events carry UTF-8 and a declaration cannot change that.
bool XmlReader::start(XmlStreamError& error) {
  started_ = true;
  len_ = pos_ = 0;
  while (len_ < 4) {
    std::size_t got = 0;
    const InputSource::Status status = source_.read_bytes(scan_.bytes + len_, kBufferBytes - len_, got, error);
    if (status == InputSource::Status::Failed) {
      finish_input();
      return false;
    }
    if (status == InputSource::Status::End) {
      eof_ = true;
      break;
    }
    len_ += got;
  }
  const ByteOrder order = sniff_byte_order(scan_.bytes, len_);
  if (order.decoder == Encoding::Utf16Le || order.decoder == Encoding::Utf16Be) {
    source_.start_utf16(order.decoder == Encoding::Utf16Be, scan_.bytes + order.mark_len, len_ - order.mark_len,
                        eof_);
    decoder_declared_ = true;
    eof_ = false;
    len_ = 0;
    return load(0, error) != Fill::Failed;
  }
  scan_buffer();
  decoder_ = order.decoder;
  pos_ = order.mark_len;
  return true;
}

// Keeps the bytes from `keep` to the end of the buffer (none when keep is len_), moved to its
// front, reads after them and scans the whole. pos_ becomes 0.
XmlReader::Fill XmlReader::load(std::size_t keep, XmlStreamError& error) {
  const std::size_t kept = len_ - keep;
  if (kept > 0) std::memmove(scan_.bytes, scan_.bytes + keep, kept);
  base_ += keep;
  pos_ = 0;
  len_ = kept;
  Fill fill = Fill::End;
  if (!eof_) {
    std::size_t got = 0;
    switch (source_.fill(scan_.bytes + kept, kBufferBytes - kept, got, error)) {
      case InputSource::Status::Data:
        len_ += got;
        fill = Fill::Data;
        break;
      case InputSource::Status::End:
        eof_ = true;
        break;
      case InputSource::Status::Failed:
        finish_input();
        return Fill::Failed;
    }
  }
  if (len_ > 0) scan_buffer();
  return fill;
}

// Whether the construct at pos_ may run past the end of the buffer (no '>' after it) and
// keeping it, with more input after it, would let the fast path cut it: it is short, and
// something before it can be dropped.
bool XmlReader::worth_topping_up() const {
  return !eof_ && pos_ > 0 && len_ - pos_ <= kBufferBytes / 2 && find(scan_.gt, pos_) >= len_;
}

// Called when the buffer is used up between events: starts the document or refills. Returns
// false at a read failure; sets `event` to end of input (and finishes) when the input is over.
bool XmlReader::prepare(XmlEvent& event, XmlStreamError& error) {
  if (!finished_) {
    if (!started_) {
      if (!start(error)) return false;
      if (pos_ < len_) return true;
    }
    switch (refill(error)) {
      case Fill::Data:
        return true;
      case Fill::End:
        finish_input();
        break;
      case Fill::Failed:
        return false;
    }
  }
  event.kind = XmlEventKind::EndOfInput;
  return true;
}

// The byte at pos_ (refilling first if the buffer is used up); -1 at end of input, -2 when a
// read failed (error set).
int XmlReader::peek(XmlStreamError& error) {
  if (pos_ < len_) return scan_.bytes[pos_];
  switch (refill(error)) {
    case Fill::Data:
      return scan_.bytes[pos_];
    case Fill::End:
      return -1;
    case Fill::Failed:
      break;
  }
  return -2;
}

// The closing '>' of a tag whose content starts at `from` < len_, as tag_close gives it, from
// one load per mask: near windows hold every bit up to some point at or past kNear and none
// beyond, the same point for every mask, so a '>' found in them is the one tag_close finds,
// and one past that point is not found (64).
[[gnu::always_inline]] inline unsigned XmlReader::near_tag_close(std::size_t from) const {
  return tag_close_in(near_window(scan_.gt, from), near_window(scan_.quote, from), near_window(scan_.dquote, from));
}

// Position of the first set bit of `mask` at or after `from`, or len_ if there is none.
[[gnu::always_inline]] inline std::size_t XmlReader::find(const std::uint64_t* mask, std::size_t from) const {
  std::size_t word = from / 64;
  const std::size_t words = (len_ + 63) / 64;
  if (word >= words) return len_;
  std::uint64_t bits = mask[word] & (~0ULL << (from % 64));
  while (bits == 0) {
    if (++word == words) return len_;
    bits = mask[word];
  }
  return word * 64 + first_bit(bits);
}

// The next '<' at or after p < len_, or len_.
[[gnu::always_inline]] inline std::size_t XmlReader::next_lt(std::size_t p) const {
  const std::uint64_t ahead = window(scan_.lt, p);
  return ahead != 0 ? p + first_bit(ahead) : find(scan_.lt, p + 64);
}

// The event at pos_ when the masks alone cut it: text and plain tags that lie within the
// buffer.
template <XmlReader::Deliver D>
[[gnu::always_inline]] inline XmlReader::Cut XmlReader::cut_in_buffer(std::string& out, std::string_view& view,
                                                                       XmlEvent& event, XmlStreamError& error) {
  constexpr bool Capture = D == Deliver::Copy;
  const std::size_t p = pos_;
  const char* const b = reinterpret_cast<const char*>(scan_.bytes);
  if (b[p] != '<') {
    const std::size_t q = next_lt(p);
    if (q >= len_) [[unlikely]] return Cut::None;
    if constexpr (Capture) out.append(b + p, q - p);
    if constexpr (D == Deliver::View) view = std::string_view(b + p, q - p);
    pos_ = q;
    event.kind = XmlEventKind::Text;
    return Cut::Event;
  }
  if (p + 1 >= len_) [[unlikely]] return Cut::None;
  const char c = b[p + 1];
  if (c == '/') {
    const std::size_t from = p + 2;
    const unsigned close = near_tag_close(from);
    if (close >= 64) [[unlikely]] return Cut::None;
    pos_ = from + close + 1;
    if constexpr (Capture) out.append(b + from, close);
    std::string_view name(b + from, close);
    const bool ok = end_tag<Capture>(out, name, true, event, error);
    if constexpr (D == Deliver::View) view = name;
    return ok ? Cut::Event : Cut::Failed;
  }
  if (c == '?') return Cut::None;
  if (c == '!') return cut_section<D>(out, view, event);
  const std::size_t from = p + 1;
  const std::uint64_t quotes = near_window(scan_.quote, from);
  std::size_t close = tag_close_in(near_window(scan_.gt, from), quotes, near_window(scan_.dquote, from));
  std::size_t name_len;
  bool quoted;  // a '>' before the closing one lies inside quotes, so a name holding one holds a quote too
  if (close < 64) [[likely]] {
    name_len = std::min<std::size_t>(first_bit(near_window(scan_.space, from)), close);
    quoted = bits_below(quotes, static_cast<unsigned>(name_len)) != 0;
  } else {
    const std::size_t end = long_tag_close(scan_, len_, from);
    if (end >= len_) return Cut::None;
    close = end - from;
    name_len = std::min(find(scan_.space, from), end) - from;
    quoted = find(scan_.quote, from) < from + name_len;
  }
  pos_ = from + close + 1;
  if constexpr (Capture) out.append(b + from, close);
  start_tag<Capture>(out, std::string_view(b + from, close), name_len, quoted, true, event);
  if constexpr (D == Deliver::View) view = std::string_view(b + from, close - (event.kind == XmlEventKind::EmptyTag));
  return Cut::Event;
}

// A comment or CDATA section at pos_ ("<!" seen) that lies wholly in the buffer, cut from the
// '>' mask: it ends at the first '>' after its two closing bytes, which may not overlap the
// opening delimiter. Its content is delivered as scan_delimited delivers it.
template <XmlReader::Deliver D>
[[gnu::always_inline]] inline XmlReader::Cut XmlReader::cut_section(std::string& out, std::string_view& view,
                                                                     XmlEvent& event) {
  const std::size_t p = pos_;
  const char* const b = reinterpret_cast<const char*>(scan_.bytes);
  std::size_t content;
  char closing;
  if (p + 4 <= len_ && b[p + 2] == '-' && b[p + 3] == '-') {
    content = p + 4;
    closing = '-';
    event.kind = XmlEventKind::Comment;
  } else if (p + 9 <= len_ && std::memcmp(b + p + 2, "[CDATA[", 7) == 0) {
    content = p + 9;
    closing = ']';
    event.kind = XmlEventKind::CData;
  } else {
    return Cut::None;
  }
  std::size_t q = find(scan_.gt, content + 2);
  while (q < len_ && (b[q - 1] != closing || b[q - 2] != closing)) q = find(scan_.gt, q + 1);
  if (q >= len_) return Cut::None;
  pos_ = q + 1;
  const std::string_view text(b + content, q - 2 - content);
  if constexpr (D == Deliver::Copy) {
    if (keep_content_) out.append(text);
  }
  if constexpr (D == Deliver::View) {
    if (keep_content_) view = text;
  }
  return Cut::Event;
}

// One event. Text and tags that lie within the buffer are cut from the masks; one that runs
// past its end is kept, with more input read after it, and tried again; anything else (other
// markup, a construct longer than the buffer, a long tag) goes the general way.
template <XmlReader::Deliver D>
[[gnu::always_inline]] inline bool XmlReader::next(std::string& out, std::string_view& view, XmlEvent& event,
                                                   XmlStreamError& error) {
  constexpr bool Capture = D != Deliver::Skip;
  if constexpr (D == Deliver::View) view = std::string_view();
  for (;;) {
    if (pos_ >= len_) [[unlikely]] {
      if (!prepare(event, error)) return false;
      if (pos_ >= len_) return true;  // end of input
    }
    event_start_ = base_ + pos_;
    event.decoder = decoder_;
    event.name_len = 0;
    const Cut cut = cut_in_buffer<D>(out, view, event, error);
    if (cut != Cut::None) [[likely]] return cut == Cut::Event;
    if (!worth_topping_up()) break;
    if (load(pos_, error) == Fill::Failed) return false;
  }
  if constexpr (D == Deliver::View) {
    out.clear();
    spilled_at_ = base_ + pos_;
  }
  const bool ok =
      scan_.bytes[pos_] != '<' ? read_text<Capture>(out, pos_, event, error) : read_markup<Capture>(out, event, error);
  if constexpr (D == Deliver::View) {
    view = out;
    spilled_content_at_ = spilled_at_ + (event.kind == XmlEventKind::CData ? kCdataOpenLength : 0);
  }
  return ok;
}

template <class Output, class WalkFn>
bool XmlReader::skim(Output& out, WalkFn walk, XmlStreamError& error) {
  while (!output_full(out)) {
    if (pos_ < len_) {
      WalkState state{pos_};
      walk(scan_, len_, open_.fields_for_walk(), state, out);
      pos_ = state.pos;
      if (output_full(out)) break;
    }
    // Whatever the walk left: one event the reader's way (which keeps a construct that runs
    // past the end of the buffer and reads more after it), then the walk again.
    XmlEvent event;
    std::string_view unused;
    if (!next<Deliver::Skip>(scratch_, unused, event, error)) return false;
    put_event(out, event.kind, open_.depth(), last_tag_name_);
    if (event.kind == XmlEventKind::EndOfInput) break;
  }
  return true;
}

// A start or empty-element tag whose content (between the brackets) is already in `out` when
// capturing; `name_len` counts the bytes before the first white space.
template <bool Capture>
inline bool XmlReader::start_tag(std::string& out, std::string_view content, std::size_t name_len, bool quoted,
                                 bool in_buffer, XmlEvent& event) {
  if (!content.empty() && content.back() == '/') {
    if constexpr (Capture) out.pop_back();
    event.kind = XmlEventKind::EmptyTag;
    event.name_len = std::min(name_len, content.size() - 1);
    if constexpr (!Capture) last_tag_name_ = content.substr(0, event.name_len);
    return true;
  }
  event.kind = XmlEventKind::StartTag;
  event.name_len = name_len;
  if constexpr (!Capture) last_tag_name_ = content.substr(0, name_len);
  if (in_buffer && name_len <= kSlack) {
    open_.push_short(content.data(), name_len, quoted);
  } else {
    open_.push(content.data(), name_len, quoted);
  }
  return true;
}

// An end tag whose content is already in `out` when capturing. Ill-formed end tags are
// consumed, so reading can go on after the error.
template <bool Capture>
[[gnu::always_inline]] inline bool XmlReader::end_tag(std::string& out, std::string_view& name, bool in_buffer,
                                                      XmlEvent& event, XmlStreamError& error) {
  std::size_t n = name.size();
  while (n > 0 && is_space(name[n - 1])) --n;
  if constexpr (Capture) out.resize(out.size() - (name.size() - n));
  name = name.substr(0, n);
  if (open_.empty()) [[unlikely]] return fail_end_tag(name, error);
  // The stack keeps kSlack readable bytes past its last name.
  const std::string_view open = open_.top();
  const bool same = open.size() == n && (in_buffer && n <= kSlack ? same_prefix16(open.data(), name.data(), n)
                                                                  : same_bytes(open.data(), name.data(), n));
  if (!same) [[unlikely]] return fail_end_tag(name, error);
  open_.pop();
  event.kind = XmlEventKind::EndTag;
  return true;
}

// An end tag `name` that closes no open element or not the innermost one.
bool XmlReader::fail_end_tag(std::string_view name, XmlStreamError& error) {
  if (open_.empty()) {
    error = XmlStreamError::ill_formed("close tag `</" + message_name(name) + ">` does not match any open tag",
                                       XmlStreamError::Code::UnopenedEndTag);
    return false;
  }
  std::string detail = "expected `</" + message_name(open_.top()) + ">`, but `</" + message_name(name) + ">` was found";
  open_.pop();  // the innermost element counts as closed
  error = XmlStreamError::ill_formed(detail, XmlStreamError::Code::MismatchedEndTag);
  return false;
}

// Text from `start` that runs to the end of the buffer; it ends at the next '<' or at the end
// of input, and is never empty.
template <bool Capture>
bool XmlReader::read_text(std::string& out, std::size_t start, XmlEvent& event, XmlStreamError& error) {
  event.kind = XmlEventKind::Text;
  for (;;) {
    const std::size_t q = find(scan_.lt, start);
    if (q < len_) {
      if constexpr (Capture) out.append(reinterpret_cast<const char*>(scan_.bytes + start), q - start);
      pos_ = q;
      return true;
    }
    if constexpr (Capture) {
      if (keep_content_) out.append(reinterpret_cast<const char*>(scan_.bytes + start), len_ - start);
    }
    const Fill fill = refill(error);
    if (fill == Fill::Failed) return false;
    if (fill == Fill::End) return true;  // text after the last markup
    start = 0;
  }
}

// Markup from the '<' at pos_, where it may span a refill.
template <bool Capture>
bool XmlReader::read_markup(std::string& out, XmlEvent& event, XmlStreamError& error) {
  ++pos_;
  const int c = peek(error);
  if (c == -2) return false;
  if (c == -1) return fail_syntax(kTagNotClosed, error);
  std::string_view content;
  switch (c) {
    case '/':
      ++pos_;
      if (!scan_tag<Capture>(out, content, error)) return false;
      return end_tag<Capture>(out, content, false, event, error);
    case '?':
      ++pos_;
      return read_instruction<Capture>(out, event, error);
    case '!':
      ++pos_;
      return read_bang<Capture>(out, event, error);
    default: {
      if (!scan_tag<Capture>(out, content, error)) return false;
      std::size_t name_len = 0;
      bool quoted = false;
      for (; name_len < content.size() && !is_space(content[name_len]); ++name_len) {
        const char b = content[name_len];
        quoted = quoted || b == '"' || b == '\'' || b == '>';
      }
      return start_tag<Capture>(out, content, name_len, quoted, false, event);
    }
  }
}

// From pos_ to the first '>' outside a quoted stretch, byte by byte; `content` is what lies
// between (from `out` or scratch_ when the tag spans refills).
template <bool Capture>
bool XmlReader::scan_tag(std::string& out, std::string_view& content, XmlStreamError& error) {
  if constexpr (!Capture) scratch_.clear();
  Gather gather{Capture ? &out : &scratch_, Capture};
  std::size_t start = pos_;
  unsigned char quote = 0;
  for (;;) {
    for (std::size_t q = start; q < len_; ++q) {
      const unsigned char c = scan_.bytes[q];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '>') {
        content = gather.finish(scan_.bytes + start, q - start);
        pos_ = q + 1;
        return true;
      } else if (c == '"' || c == '\'') {
        quote = c;
      }
    }
    gather.add(scan_.bytes + start, len_ - start);
    const Fill fill = refill(error);
    if (fill == Fill::Failed) return false;
    if (fill == Fill::End) return fail_syntax(kTagNotClosed, error);
    start = 0;
  }
}

// From pos_ to the first '>' whose preceding content bytes are `suffix`; the suffix may not
// overlap the opening delimiter (so "<!-->" is no comment). `content` excludes the suffix and
// is meaningful only when `keep` is set.
template <bool Capture>
bool XmlReader::scan_delimited(std::string* keep, std::string_view suffix, std::string_view not_closed,
                               std::string_view& content, XmlStreamError& error) {
  Gather gather{keep, Capture};
  const std::size_t s = suffix.size();
  std::size_t start = pos_;
  for (;;) {
    for (std::size_t q = find(scan_.gt, start); q < len_; q = find(scan_.gt, q + 1)) {
      if (gather.earlier + (q - start) < s) continue;
      bool match = true;
      for (std::size_t k = 1; k <= s; ++k) match = match && gather.before(scan_.bytes, start, q, k) == suffix[s - k];
      if (!match) continue;
      const bool kept = gather.kept();
      content = gather.finish(scan_.bytes + start, q - start);
      if (kept) keep->resize(keep->size() - s);
      content = keep != nullptr ? content.substr(0, content.size() - s) : std::string_view();
      pos_ = q + 1;
      return true;
    }
    gather.add(scan_.bytes + start, len_ - start);
    const Fill fill = refill(error);
    if (fill == Fill::Failed) return false;
    if (fill == Fill::End) return fail_syntax(not_closed, error);
    start = 0;
  }
}

// After "<?": an instruction, or an XML declaration which may set the decoder once.
template <bool Capture>
bool XmlReader::read_instruction(std::string& out, XmlEvent& event, XmlStreamError& error) {
  if constexpr (!Capture) scratch_.clear();
  std::string_view content;
  if (!scan_delimited<Capture>(Capture ? &out : &scratch_, "?", kPiNotClosed, content, error)) return false;
  if (!is_declaration(content)) {
    event.kind = XmlEventKind::ProcessingInstruction;
    return true;
  }
  event.kind = XmlEventKind::Declaration;
  if (!decoder_declared_) {
    if (const std::optional<Encoding> declared = declared_encoding(content)) {
      decoder_ = *declared;
      decoder_declared_ = true;
    }
  }
  return true;
}

// After "<!". The byte that follows picks the construct. When the input ends inside the
// opening keyword ("<!-", "<![CD", "<!DOC") the construct counts as begun and unclosed; when a
// byte of the keyword is wrong ("<!-x", "<![CDAT[", "<!DOCTYP>") the markup is unknown.
template <bool Capture>
bool XmlReader::read_bang(std::string& out, XmlEvent& event, XmlStreamError& error) {
  int c = peek(error);
  if (c == -2) return false;
  if (c == -1) return fail_syntax(kUnknownSymbol, error);
  std::string_view content;
  if (c == '-') {
    ++pos_;
    c = peek(error);
    if (c == -2) return false;
    if (c == -1) return fail_syntax(kCommentNotClosed, error);
    if (c != '-') return fail_syntax(kUnknownSymbol, error);
    ++pos_;
    if (!scan_delimited<Capture>(Capture && keep_content_ ? &out : nullptr, "--", kCommentNotClosed, content, error)) {
      return false;
    }
    event.kind = XmlEventKind::Comment;
    return true;
  }
  if (c == '[') {
    ++pos_;
    for (const char expected : std::string_view("CDATA[")) {
      c = peek(error);
      if (c == -2) return false;
      if (c == -1) return fail_syntax(kCDataNotClosed, error);
      if (c != expected) return fail_syntax(kUnknownSymbol, error);
      ++pos_;
    }
    if (!scan_delimited<Capture>(Capture && keep_content_ ? &out : nullptr, "]]", kCDataNotClosed, content, error)) {
      return false;
    }
    event.kind = XmlEventKind::CData;
    return true;
  }
  if (c == 'D' || c == 'd') {
    ++pos_;
    for (const char expected : std::string_view("octype")) {
      c = peek(error);
      if (c == -2) return false;
      if (c == -1) return fail_syntax(kDocTypeNotClosed, error);
      if (ascii_lower(static_cast<unsigned char>(c)) != expected) return fail_syntax(kUnknownSymbol, error);
      ++pos_;
    }
    return read_doctype<Capture>(out, event, error);
  }
  return fail_syntax(kUnknownSymbol, error);
}

// After "<!DOCTYPE": up to its own '>' (see DoctypeScanner), with the leading white space of
// the content dropped.
template <bool Capture>
bool XmlReader::read_doctype(std::string& out, XmlEvent& event, XmlStreamError& error) {
  Gather gather{Capture && keep_content_ ? &out : nullptr, Capture};
  DoctypeScanner scanner;
  for (;;) {
    const std::size_t start = pos_;
    const std::size_t q = start + scanner.scan(scan_.bytes + start, len_ - start);
    if (q < len_) {
      const std::string_view content = gather.finish(scan_.bytes + start, q - start);
      pos_ = q + 1;
      if (Capture && gather.keep != nullptr) {
        std::size_t lead = 0;
        while (lead < content.size() && is_space(static_cast<unsigned char>(content[lead]))) ++lead;
        out.erase(out.size() - content.size(), lead);
      }
      if (!scanner.named()) {
        error = XmlStreamError::ill_formed(kDocTypeNoName);
        return false;
      }
      event.kind = XmlEventKind::DocType;
      return true;
    }
    gather.add(scan_.bytes + start, len_ - start);
    const Fill fill = refill(error);
    if (fill == Fill::Failed) return false;
    if (fill == Fill::End) return fail_syntax(kDocTypeNotClosed, error);
  }
}

XmlReaderPtr open_xml_reader(const std::string& path, XmlStreamError& error) {
  const int fd = open_input(path, error);
  if (fd < 0) return nullptr;
  return XmlReaderPtr(new XmlReader(fd));
}

bool read_event(XmlReader& reader, std::string& event_buffer, XmlEvent& event, XmlStreamError& error) {
  std::string_view unused;
  return reader.next<XmlReader::Deliver::Copy>(event_buffer, unused, event, error) || reader.failed(error);
}

bool read_event_view(XmlReader& reader, std::string& spill, XmlEvent& event, std::string_view& bytes,
                     XmlStreamError& error) {
  return reader.next<XmlReader::Deliver::View>(spill, bytes, event, error) || reader.failed(error);
}

bool read_event_views(XmlReader& reader, std::string& spill, XmlEventView* events, std::size_t capacity,
                      std::size_t& filled, Encoding& decoder, XmlStreamError& error, bool skip_blank) {
  ViewOutput out{events, capacity, 0, skip_blank};
  const bool ok = reader.views(out, spill, decoder, error);
  filled = ok ? out.filled : 0;
  return ok || reader.failed(error);
}

bool count_record_closings(XmlReader& reader, std::uint64_t& count, XmlStreamError& error) {
  RecordCount out{0};
  if (!reader.skim_count(out, error)) return reader.failed(error);
  count = out.count;
  return true;
}

bool count_named_closings(XmlReader& reader, std::string_view record, std::uint64_t& count, bool& inside,
                          XmlStreamError& error) {
  NamedCount out{record.data(), record.size(), 0, 0};
  if (!reader.skim_named_count(out, error)) return reader.failed(error);
  count = out.count;
  inside = out.record_depth != 0;
  return true;
}

ReadingState reading_state(const XmlReader& reader) { return reader.state(); }

std::size_t open_elements(const XmlReader& reader) { return reader.open_depth(); }

bool restart_reader_at(XmlReader& reader, std::uint64_t offset, const ReadingState& state, XmlStreamError& error) {
  return reader.restart_at(offset, state, error);
}

void begin_reader_as(XmlReader& reader, std::uint64_t offset, const ReadingState& state) {
  reader.go_on_as(offset, state);
}

std::uint64_t tag_offset(const XmlReader& reader, std::string_view bytes) { return reader.tag_offset(bytes); }

std::uint64_t view_offset(const XmlReader& reader, std::string_view bytes) { return reader.view_offset(bytes); }

std::size_t readable_after(const XmlReader& reader, std::string_view bytes) { return reader.readable_after(bytes); }

void use_portable_scan(XmlReader& reader) { reader.set_kernels(portable_structural_kernels()); }

void set_keep_content(XmlReader& reader, bool keep) { reader.set_keep_content(keep); }
void limit_reads(XmlReader& reader, std::size_t bytes) { reader.limit_reads(bytes); }

}  // namespace kestrabel::xml
