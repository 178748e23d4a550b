// The XML pull tokenizer. Each buffer fill is first scanned for its structural bytes (stage
// one, structural_scan), then events are cut by jumping between the set bits of those masks.
// Markup is always scanned byte-wise as ASCII; the decoder only travels with the events.
#include "xmlstream/xml_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "xmlstream/structural_scan.hpp"

namespace kestrabel::xmlstream {
namespace {

constexpr std::size_t kChunkBytes = 8192;
constexpr std::size_t kMaskWords = kChunkBytes / kScanBlockBytes;

constexpr std::string_view kUnknownSymbol = "unknown or missed symbol in markup";
constexpr std::string_view kPiNotClosed =
    "processing instruction or xml declaration not closed: `?>` not found before end of input";
constexpr std::string_view kCommentNotClosed = "comment not closed: `-->` not found before end of input";
constexpr std::string_view kDocTypeNotClosed = "DOCTYPE not closed: `>` not found before end of input";
constexpr std::string_view kCDataNotClosed = "CDATA not closed: `]]>` not found before end of input";
constexpr std::string_view kTagNotClosed = "tag not closed: `>` not found before end of input";
constexpr std::string_view kDocTypeNoName = "`<!DOCTYPE>` declaration does not contain a name of a document type";

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// "xml" alone or followed by white space: an XML declaration rather than another instruction.
bool is_declaration(std::string_view content) {
  return content.size() >= 3 && content.substr(0, 3) == "xml" &&
         (content.size() == 3 || is_space(static_cast<unsigned char>(content[3])));
}

// The encoding named by the `encoding` pseudo-attribute of a declaration, if the attributes up
// to it are well formed and its value is a known label. Attributes after it are not looked at.
std::optional<Encoding> declared_encoding(std::string_view decl) {
  const std::size_t n = decl.size();
  std::size_t i = 3;  // after "xml"
  auto skip_space = [&] {
    while (i < n && is_space(static_cast<unsigned char>(decl[i]))) ++i;
  };
  for (;;) {
    const std::size_t before = i;
    skip_space();
    if (i == n || i == before) return std::nullopt;  // the end, or attributes not separated
    const std::size_t name_start = i;
    while (i < n && !is_space(static_cast<unsigned char>(decl[i])) && decl[i] != '=') ++i;
    const std::string_view name = decl.substr(name_start, i - name_start);
    skip_space();
    if (name.empty() || i == n || decl[i] != '=') return std::nullopt;
    ++i;
    skip_space();
    if (i == n || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
    const std::size_t close = decl.find(decl[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (name == "encoding") return encoding_for_label(decl.substr(i + 1, close - i - 1));
    i = close + 1;
  }
}

}  // namespace

// Byte equality of two short runs, without a library call for the usual name lengths.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    std::uint64_t a0, a1, b0, b1;  // first and last eight bytes, overlapping when n < 16
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The names of the open start tags, innermost last, in one growing byte store.
class NameStack {
 public:
  bool empty() const { return starts_.empty(); }
  std::string_view top() const { return std::string_view(bytes_.data() + starts_.back(), size_ - starts_.back()); }
  void push(const char* name, std::size_t n) {
    if (bytes_.size() - size_ < n) bytes_.resize(2 * (size_ + n) + 64);
    std::memcpy(bytes_.data() + size_, name, n);
    starts_.push_back(size_);
    size_ += n;
  }
  void pop() {
    size_ = starts_.back();
    starts_.pop_back();
  }

 private:
  std::vector<char> bytes_;
  std::vector<std::size_t> starts_;
  std::size_t size_ = 0;
};

class XmlReader {
 public:
  explicit XmlReader(int fd) : fd_(fd), scan_(structural_scan_best()) {}
  ~XmlReader() { ::close(fd_); }
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Capture: copy each event's bytes into `out`. Without it only tag and instruction bytes are
  // gathered (into scratch_), and only when a tag spans two buffer fills.
  template <bool Capture>
  bool next(std::string& out, XmlEvent& event, XmlStreamError& error);

  bool skim_many(XmlEventKind* kinds, std::size_t capacity, std::size_t& filled, XmlStreamError& error);

  void set_scan(StructuralScanFn scan) { scan_ = scan; }

 private:
  enum class Fill { Data, End, Failed };
  enum class Ready { Data, End, Failed };

  // Bytes of one construct collected across buffer refills.
  struct Gather {
    std::string* keep;    // receives the bytes; null when nobody needs them
    bool always;          // copy even when the construct lies in one buffer
    std::size_t earlier = 0;                   // bytes of the construct in earlier fills
    unsigned char tail[2] = {0, 0};            // the last two of them (tail[1] the last)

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

  Ready prepare(XmlStreamError& error);
  bool start(XmlStreamError& error);
  Fill refill(XmlStreamError& error);
  void finish_input() {
    finished_ = true;
    pos_ = len_ = 0;
  }
  bool read_failed(int errno_value, XmlStreamError& error);
  int peek(XmlStreamError& error);
  bool fail_syntax(std::string_view detail, XmlStreamError& error);
  std::size_t find(const std::uint64_t* mask, std::size_t from) const;
  std::size_t find_before(const std::uint64_t* mask, std::size_t from, std::size_t limit) const;
  std::size_t tag_end(std::size_t from) const;

  template <bool Capture>
  bool start_tag(std::string& out, std::string_view content, std::size_t name_len, XmlEvent& event);
  template <bool Capture>
  bool end_tag(std::string& out, std::string_view name, XmlEvent& event, XmlStreamError& error);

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

  int fd_;
  StructuralScanFn scan_;
  std::size_t len_ = 0;  // valid bytes in buf_; 0 once finished
  std::size_t pos_ = 0;  // next unread byte
  bool started_ = false;
  bool eof_ = false;       // read() has returned 0
  bool finished_ = false;  // end of input reported, or a read or syntax error
  bool decoder_declared_ = false;
  Encoding decoder_ = Encoding::Utf8;
  NameStack open_;
  std::string scratch_;  // tag and instruction bytes gathered across fills when not capturing
  std::uint64_t lt_[kMaskWords];
  std::uint64_t gt_[kMaskWords];
  std::uint64_t quote_[kMaskWords];
  std::uint64_t tag_[kMaskWords];
  std::uint64_t space_[kMaskWords];
  unsigned char buf_[kChunkBytes];
};

void XmlReaderDeleter::operator()(XmlReader* reader) const { delete reader; }

bool XmlReader::read_failed(int errno_value, XmlStreamError& error) {
  error = XmlStreamError::read_failed(errno_value);
  finish_input();
  return false;
}

bool XmlReader::fail_syntax(std::string_view detail, XmlStreamError& error) {
  error = XmlStreamError::syntax(detail);
  finish_input();
  return false;
}

// First fill: read until the longest byte-order pattern (4 bytes) can be told, then pick the
// decoder from the first bytes and skip a byte-order mark.
bool XmlReader::start(XmlStreamError& error) {
  started_ = true;
  len_ = pos_ = 0;
  while (len_ < 4) {
    const ssize_t n = ::read(fd_, buf_ + len_, kChunkBytes - len_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(errno, error);
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    len_ += static_cast<std::size_t>(n);
  }
  if (len_ > 0) scan_(buf_, len_, StructuralMasks{lt_, gt_, quote_, tag_, space_});
  const unsigned char* b = buf_;
  if (len_ >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    decoder_ = Encoding::Utf16Be;
    pos_ = 2;
  } else if (len_ >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    decoder_ = Encoding::Utf16Le;
    pos_ = 2;
  } else if (len_ >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    decoder_ = Encoding::Utf8;
    pos_ = 3;
  } else if (len_ >= 4 && b[0] == 0x3C && b[1] == 0x00 && b[2] == 0x3F && b[3] == 0x00) {
    decoder_ = Encoding::Utf16Le;
  } else if (len_ >= 4 && b[0] == 0x00 && b[1] == 0x3C && b[2] == 0x00 && b[3] == 0x3F) {
    decoder_ = Encoding::Utf16Be;
  }
  // 3C 3F 78 6D ("<?xm") keeps UTF-8, as does anything else.
  return true;
}

XmlReader::Fill XmlReader::refill(XmlStreamError& error) {
  pos_ = len_ = 0;
  if (eof_) return Fill::End;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, kChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed(errno, error);
      return Fill::Failed;
    }
    if (n == 0) {
      eof_ = true;
      return Fill::End;
    }
    len_ = static_cast<std::size_t>(n);
    scan_(buf_, len_, StructuralMasks{lt_, gt_, quote_, tag_, space_});
    return Fill::Data;
  }
}

// Called when the buffer is used up between events: starts the document, refills, or tells
// that the input has ended.
XmlReader::Ready XmlReader::prepare(XmlStreamError& error) {
  if (finished_) return Ready::End;
  if (!started_) {
    if (!start(error)) return Ready::Failed;
    if (pos_ < len_) return Ready::Data;
  }
  switch (refill(error)) {
    case Fill::Data:
      return Ready::Data;
    case Fill::End:
      finish_input();
      return Ready::End;
    case Fill::Failed:
      break;
  }
  return Ready::Failed;
}

// The byte at pos_ (refilling first if the buffer is used up); -1 at end of input, -2 when a
// read failed (error set).
int XmlReader::peek(XmlStreamError& error) {
  if (pos_ < len_) return buf_[pos_];
  switch (refill(error)) {
    case Fill::Data:
      return buf_[pos_];
    case Fill::End:
      return -1;
    case Fill::Failed:
      break;
  }
  return -2;
}

// Position of the first set bit of `mask` at or after `from`, or len_ if there is none.
inline std::size_t XmlReader::find(const std::uint64_t* mask, std::size_t from) const {
  std::size_t word = from / 64;
  const std::size_t words = (len_ + 63) / 64;
  if (word >= words) return len_;
  std::uint64_t bits = mask[word] & (~0ULL << (from % 64));
  while (bits == 0) {
    if (++word == words) return len_;
    bits = mask[word];
  }
  return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
}

// Position of the first set bit of `mask` in [from, limit), or limit; limit <= len_.
inline std::size_t XmlReader::find_before(const std::uint64_t* mask, std::size_t from, std::size_t limit) const {
  if (from >= limit) return limit;
  std::size_t word = from / 64;
  const std::size_t last = (limit - 1) / 64;
  std::uint64_t bits = mask[word] & (~0ULL << (from % 64));
  while (bits == 0) {
    if (++word > last) return limit;
    bits = mask[word];
  }
  const std::size_t at = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
  return at < limit ? at : limit;
}

// The closing '>' of a tag whose content starts at `from`: the first '>' outside quotes, or
// len_ when the tag does not end in this buffer.
inline std::size_t XmlReader::tag_end(std::size_t from) const {
  std::size_t gt = find(gt_, from);
  std::size_t quote = find_before(quote_, from, gt);
  while (quote < gt) {
    const unsigned char open = buf_[quote];
    std::size_t close = find(quote_, quote + 1);
    while (close < len_ && buf_[close] != open) close = find(quote_, close + 1);
    if (close == len_) return len_;
    if (gt < close) gt = find(gt_, close + 1);
    quote = find_before(quote_, close + 1, gt);
  }
  return gt;
}

// One event. Text and tags that lie within the buffer are cut here from the masks; anything
// else (other markup, a construct that spans a refill) goes the general way.
template <bool Capture>
[[gnu::always_inline]] inline bool XmlReader::next(std::string& out, XmlEvent& event, XmlStreamError& error) {
  if (pos_ >= len_) [[unlikely]] {
    const Ready ready = prepare(error);
    if (ready == Ready::Failed) return false;
    if (ready == Ready::End) {
      event.kind = XmlEventKind::EndOfInput;
      return true;
    }
  }
  event.decoder = decoder_;
  event.name_len = 0;
  const std::size_t p = pos_;
  const char* const b = reinterpret_cast<const char*>(buf_);
  if (b[p] != '<') {
    const std::size_t q = find(lt_, p);
    if (q < len_) [[likely]] {
      if constexpr (Capture) out.append(b + p, q - p);
      pos_ = q;
      event.kind = XmlEventKind::Text;
      return true;
    }
    return read_text<Capture>(out, p, event, error);
  }
  if (p + 1 < len_) [[likely]] {
    const char c = b[p + 1];
    if (c == '/') {
      const std::size_t from = p + 2;
      const std::size_t gt = tag_end(from);
      if (gt < len_) [[likely]] {
        pos_ = gt + 1;
        if constexpr (Capture) out.append(b + from, gt - from);
        return end_tag<Capture>(out, std::string_view(b + from, gt - from), event, error);
      }
    } else if (c != '!' && c != '?') {
      const std::size_t from = p + 1;
      const std::size_t gt = tag_end(from);
      if (gt < len_) [[likely]] {
        pos_ = gt + 1;
        if constexpr (Capture) out.append(b + from, gt - from);
        const std::size_t name_len = find_before(space_, from, gt) - from;
        return start_tag<Capture>(out, std::string_view(b + from, gt - from), name_len, event);
      }
    }
  }
  return read_markup<Capture>(out, event, error);
}

// A start or empty-element tag whose content (between the brackets) is already in `out` when
// capturing; `name_len` counts the bytes before the first white space.
template <bool Capture>
inline bool XmlReader::start_tag(std::string& out, std::string_view content, std::size_t name_len,
                                 XmlEvent& event) {
  if (!content.empty() && content.back() == '/') {
    if constexpr (Capture) out.pop_back();
    event.kind = XmlEventKind::EmptyTag;
    event.name_len = name_len < content.size() ? name_len : content.size() - 1;
    return true;
  }
  event.kind = XmlEventKind::StartTag;
  event.name_len = name_len;
  open_.push(content.data(), name_len);
  return true;
}

// An end tag whose content is already in `out` when capturing. Ill-formed end tags are
// consumed, so reading can go on after the error.
template <bool Capture>
inline bool XmlReader::end_tag(std::string& out, std::string_view name, XmlEvent& event, XmlStreamError& error) {
  std::size_t n = name.size();
  while (n > 0 && is_space(static_cast<unsigned char>(name[n - 1]))) --n;
  if constexpr (Capture) out.resize(out.size() - (name.size() - n));
  name = name.substr(0, n);
  if (open_.empty()) [[unlikely]] {
    error = XmlStreamError::ill_formed("close tag `</" + message_name(name) + ">` does not match any open tag");
    return false;
  }
  const std::string_view open = open_.top();
  if (open.size() != n || !same_bytes(open.data(), name.data(), n)) [[unlikely]] {
    std::string detail = "expected `</" + message_name(open) + ">`, but `</" + message_name(name) + ">` was found";
    open_.pop();  // the innermost element counts as closed
    error = XmlStreamError::ill_formed(detail);
    return false;
  }
  open_.pop();
  event.kind = XmlEventKind::EndTag;
  return true;
}

// Text from `start` that runs past the end of the buffer; it ends at the next '<' or at the
// end of input, and is never empty.
template <bool Capture>
bool XmlReader::read_text(std::string& out, std::size_t start, XmlEvent& event, XmlStreamError& error) {
  event.kind = XmlEventKind::Text;
  for (;;) {
    const std::size_t q = find(lt_, start);
    if (q < len_) {
      if constexpr (Capture) out.append(reinterpret_cast<const char*>(buf_ + start), q - start);
      pos_ = q;
      return true;
    }
    if constexpr (Capture) out.append(reinterpret_cast<const char*>(buf_ + start), len_ - start);
    const Fill fill = refill(error);
    if (fill == Fill::Failed) return false;
    if (fill == Fill::End) return true;  // text after the last markup
    start = 0;
  }
}

// Markup from the '<' at pos_, byte by byte where it spans a refill.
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
      return end_tag<Capture>(out, content, event, error);
    case '?':
      ++pos_;
      return read_instruction<Capture>(out, event, error);
    case '!':
      ++pos_;
      return read_bang<Capture>(out, event, error);
    default: {
      if (!scan_tag<Capture>(out, content, error)) return false;
      std::size_t name_len = 0;
      while (name_len < content.size() && !is_space(static_cast<unsigned char>(content[name_len]))) ++name_len;
      return start_tag<Capture>(out, content, name_len, event);
    }
  }
}

// From pos_ to the first '>' outside a quoted stretch; `content` is what lies between. Used
// where the tag may span refills (the kept bytes then come from `out` or scratch_).
template <bool Capture>
bool XmlReader::scan_tag(std::string& out, std::string_view& content, XmlStreamError& error) {
  if constexpr (!Capture) scratch_.clear();
  Gather gather{Capture ? &out : &scratch_, Capture};
  std::size_t start = pos_;
  unsigned char quote = 0;
  for (;;) {
    for (std::size_t q = find(tag_, start); q < len_; q = find(tag_, q + 1)) {
      const unsigned char c = buf_[q];
      if (quote == 0) {
        if (c == '>') {
          content = gather.finish(buf_ + start, q - start);
          pos_ = q + 1;
          return true;
        }
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
    }
    gather.add(buf_ + start, len_ - start);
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
    for (std::size_t q = find(gt_, start); q < len_; q = find(gt_, q + 1)) {
      if (gather.earlier + (q - start) < s) continue;
      bool match = true;
      for (std::size_t k = 1; k <= s; ++k) match = match && gather.before(buf_, start, q, k) == suffix[s - k];
      if (!match) continue;
      const bool kept = gather.kept();
      content = gather.finish(buf_ + start, q - start);
      if (kept) keep->resize(keep->size() - s);
      content = keep != nullptr ? content.substr(0, content.size() - s) : std::string_view();
      pos_ = q + 1;
      return true;
    }
    gather.add(buf_ + start, len_ - start);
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
    if (!scan_delimited<Capture>(Capture ? &out : nullptr, "--", kCommentNotClosed, content, error)) return false;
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
    if (!scan_delimited<Capture>(Capture ? &out : nullptr, "]]", kCDataNotClosed, content, error)) return false;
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

// After "<!DOCTYPE": up to its own '>', which may not stand in a quoted literal or inside the
// internal subset "[...]"; inside the subset, quotes, comments and instructions are skipped as
// units so a '>', ']' or quote in them changes nothing. Byte-wise: declarations are rare.
template <bool Capture>
bool XmlReader::read_doctype(std::string& out, XmlEvent& event, XmlStreamError& error) {
  enum class State { Outside, OutsideQuoted, Subset, SubsetQuoted, SubsetComment, SubsetInstruction };
  constexpr std::uint32_t kCommentOpen = ('<' << 16) | ('!' << 8) | '-';  // then a '-'
  Gather gather{Capture ? &out : nullptr, Capture};
  State state = State::Outside;
  unsigned char quote = 0;
  std::size_t depth = 0;
  std::size_t run = 0;       // content bytes of the current subset comment or instruction
  std::uint32_t recent = 0;  // the last three bytes before the current one
  bool named = false;
  std::size_t start = pos_;
  for (;;) {
    for (std::size_t q = start; q < len_; ++q) {
      const unsigned char c = buf_[q];
      switch (state) {
        case State::Outside:
          if (c == '>') {
            const std::string_view content = gather.finish(buf_ + start, q - start);
            pos_ = q + 1;
            if constexpr (Capture) {
              std::size_t lead = 0;
              while (lead < content.size() && is_space(static_cast<unsigned char>(content[lead]))) ++lead;
              out.erase(out.size() - content.size(), lead);
            }
            if (!named) {
              error = XmlStreamError::ill_formed(kDocTypeNoName);
              return false;
            }
            event.kind = XmlEventKind::DocType;
            return true;
          }
          if (c == '"' || c == '\'') {
            quote = c;
            state = State::OutsideQuoted;
          } else if (c == '[') {
            depth = 1;
            state = State::Subset;
          }
          break;
        case State::OutsideQuoted:
          if (c == quote) state = State::Outside;
          break;
        case State::Subset:
          if (c == '"' || c == '\'') {
            quote = c;
            state = State::SubsetQuoted;
          } else if (c == '[') {
            ++depth;
          } else if (c == ']') {
            if (--depth == 0) state = State::Outside;
          } else if (c == '-' && recent == kCommentOpen) {
            run = 0;
            state = State::SubsetComment;
          } else if (c == '?' && (recent & 0xFF) == '<') {
            run = 0;
            state = State::SubsetInstruction;
          }
          break;
        case State::SubsetQuoted:
          if (c == quote) state = State::Subset;
          break;
        case State::SubsetComment:
          if (c == '>' && run >= 2 && (recent & 0xFFFF) == (('-' << 8) | '-')) {
            state = State::Subset;
          } else {
            ++run;
          }
          break;
        case State::SubsetInstruction:
          if (c == '>' && run >= 1 && (recent & 0xFF) == '?') {
            state = State::Subset;
          } else {
            ++run;
          }
          break;
      }
      named = named || !is_space(c);
      recent = ((recent << 8) | c) & 0xFFFFFF;
    }
    gather.add(buf_ + start, len_ - start);
    const Fill fill = refill(error);
    if (fill == Fill::Failed) return false;
    if (fill == Fill::End) return fail_syntax(kDocTypeNotClosed, error);
    start = 0;
  }
}

XmlReaderPtr open_xml_reader(const std::string& path, XmlStreamError& error) {
  if (path.find('\0') != std::string::npos) {
    error = XmlStreamError::nul_in_path();
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = XmlStreamError::open_failed(errno);
    return nullptr;
  }
  return XmlReaderPtr(new XmlReader(fd));
}

bool read_event(XmlReader& reader, std::string& event_buffer, XmlEvent& event, XmlStreamError& error) {
  return reader.next<true>(event_buffer, event, error);
}

bool XmlReader::skim_many(XmlEventKind* kinds, std::size_t capacity, std::size_t& filled, XmlStreamError& error) {
  XmlEvent event;
  std::size_t n = 0;
  bool ok = true;
  while (n < capacity) {
    if (!next<false>(scratch_, event, error)) {
      ok = false;
      break;
    }
    kinds[n++] = event.kind;
    if (event.kind == XmlEventKind::EndOfInput) break;
  }
  filled = n;
  return ok;
}

bool skim_event(XmlReader& reader, XmlEvent& event, XmlStreamError& error) {
  XmlEventKind kind;
  std::size_t filled = 0;
  const bool ok = reader.skim_many(&kind, 1, filled, error);
  event = XmlEvent{};
  event.kind = kind;
  return ok;
}

bool skim_events(XmlReader& reader, XmlEventKind* kinds, std::size_t capacity, std::size_t& filled,
                 XmlStreamError& error) {
  return reader.skim_many(kinds, capacity, filled, error);
}

void use_portable_scan(XmlReader& reader) { reader.set_scan(&structural_scan_portable); }

}  // namespace kestrabel::xmlstream
