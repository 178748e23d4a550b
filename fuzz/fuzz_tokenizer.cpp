// The pull tokenizer with content decoding, on arbitrary documents under every declared
// encoding. The first input byte picks an XML declaration (one per WHATWG label, some labels
// in mixed case with white space around them, an unknown label, or none), the second whether
// white space in front moves the body across a buffer refill; the rest is the document. Checked:
// - the reader terminates, every error has a text, and after a syntax or read error only end
//   of input follows; end of input repeats;
// - event shapes: tag name lengths, end-tag names matching a shadow stack of open tags, the
//   decoder of every event (from the declaration, or from the byte-order mark when there is none);
// - decode_text / decode_cdata leave their output unchanged on failure and append valid UTF-8;
// - the portable structural scan gives exactly the events of the one chosen for this CPU,
//   with content kept off the events are the same but text, CDATA, comments and declarations bring at most the
//   bytes of their last buffer fill (a suffix of their content), and
//   count_record_closings agrees with a count of records over the delivered events.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "reference_utf8.hpp"
#include "whatwg_labels.hpp"
#include "xml/references.hpp"
#include "xml/structural_scan.hpp"
#include "xml/xml_reader.hpp"

using namespace kestrabel::xml;

namespace {

struct Step {
  bool ok = true;
  XmlEventKind kind = XmlEventKind::EndOfInput;
  std::size_t name_len = 0;
  Encoding decoder = Encoding::Utf8;
  std::string bytes;  // the event's bytes, or the error text
  bool operator==(const Step&) const = default;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_fatal(const std::string& error) {
  return error.rfind("syntax error: ", 0) == 0 || error.rfind("I/O error: ", 0) == 0 ||
         error.rfind("cannot decode input using UTF-16", 0) == 0;  // ill-formed UTF-16 ends the input
}

// Every reader reads at most this much at a time, so documents of a few KiB cross refills.
constexpr std::size_t kReadBytes = 8192;

XmlReaderPtr open_reader(const std::string& path, XmlStreamError& error) {
  XmlReaderPtr reader = open_xml_reader(path, error);
  if (reader) limit_reads(*reader, kReadBytes);
  return reader;
}

// Each event or error consumes at least one byte, so more steps than bytes means a loop.
std::size_t step_limit(std::size_t doc_size) { return doc_size + 16; }

// view: through read_event_view, whose bytes must be those read_event appends.
std::vector<Step> read_all(const std::string& path, std::size_t doc_size, bool portable, bool keep = true,
                           bool view = false) {
  XmlStreamError error;
  XmlReaderPtr reader = open_reader(path, error);
  FUZZ_CHECK(reader != nullptr, "open failed: %s", error.text().c_str());
  if (portable) use_portable_scan(*reader);
  set_keep_content(*reader, keep);
  std::vector<Step> steps;
  std::string buffer;
  buffer.reserve(4096);
  for (;;) {
    FUZZ_CHECK(steps.size() <= step_limit(doc_size), "no end of input after %zu steps", steps.size());
    Step s;
    XmlEvent event;
    std::string_view bytes;
    bool ok;
    if (view) {
      buffer = "stale";  // overwritten, never added to
      ok = read_event_view(*reader, buffer, event, bytes, error);
    } else {
      buffer.clear();
      ok = read_event(*reader, buffer, event, error);
      bytes = buffer;
    }
    if (ok) {
      s.kind = event.kind;
      s.name_len = event.name_len;
      s.decoder = event.decoder;
      s.bytes = bytes;
    } else {
      s.ok = false;
      s.bytes = error.text();
      FUZZ_CHECK(!s.bytes.empty(), "an error without text");
      FUZZ_CHECK(error.variant() == XmlStreamError::Variant::Xml, "a reading error of variant Io");
    }
    steps.push_back(std::move(s));
    if (steps.back().ok && steps.back().kind == XmlEventKind::EndOfInput) break;
  }
  // End of input stays.
  for (int i = 0; i < 3; ++i) {
    XmlEvent event;
    buffer.clear();
    FUZZ_CHECK(read_event(*reader, buffer, event, error) && event.kind == XmlEventKind::EndOfInput,
               "something after end of input");
  }
  return steps;
}

// The same through read_event_views in batches of `capacity`.
std::vector<Step> read_all_views(const std::string& path, std::size_t doc_size, std::size_t capacity) {
  XmlStreamError error;
  XmlReaderPtr reader = open_reader(path, error);
  FUZZ_CHECK(reader != nullptr, "open failed: %s", error.text().c_str());
  std::vector<Step> steps;
  std::vector<XmlEventView> events(capacity);
  std::string spill;
  for (;;) {
    FUZZ_CHECK(steps.size() <= step_limit(doc_size), "no end of input after %zu steps", steps.size());
    spill = "stale";
    std::size_t filled = 0;
    Encoding decoder = Encoding::Utf8;
    if (!read_event_views(*reader, spill, events.data(), capacity, filled, decoder, error)) {
      Step s;
      s.ok = false;
      s.bytes = error.text();
      steps.push_back(std::move(s));
      continue;
    }
    FUZZ_CHECK(filled >= 1 && filled <= capacity, "read_event_views filled %zu of %zu", filled, capacity);
    for (std::size_t i = 0; i < filled; ++i) {
      Step s;
      s.kind = events[i].kind;
      s.name_len = events[i].name_len;
      s.decoder = decoder;
      s.bytes = events[i].bytes;
      steps.push_back(std::move(s));
      if (s.kind == XmlEventKind::EndOfInput) {
        FUZZ_CHECK(i + 1 == filled, "events after end of input");
        return steps;
      }
    }
  }
}

void check_decoding(const Step& s) {
  const std::string prefix = "\xE2\x82\xAC<";  // any existing content must survive
  std::string out = prefix;
  XmlStreamError error;
  const bool ok = s.kind == XmlEventKind::Text ? decode_text(s.bytes, s.decoder, out, error)
                                               : decode_cdata(s.bytes, s.decoder, out, error);
  if (!ok) {
    FUZZ_CHECK(out == prefix, "a failed decode changed its output");
    FUZZ_CHECK(!error.text().empty(), "a decoding error without text");
    return;
  }
  FUZZ_CHECK(out.compare(0, prefix.size(), prefix) == 0, "decoding overwrote its output");
  FUZZ_CHECK(kktest::reference_utf8_valid(std::string_view(out).substr(prefix.size())),
             "decoded content is not valid UTF-8");
  if (s.kind == XmlEventKind::CData && s.decoder == Encoding::Utf8) {
    FUZZ_CHECK(out.substr(prefix.size()) == s.bytes, "UTF-8 CDATA is not used as it stands");
  }
}

// Whether the byte-order mark table makes a document UTF-16, which is read transcoded: its events
// carry UTF-8 whatever a declaration in it says.
bool sniffed_utf16(std::string_view doc) {
  auto starts = [&](std::string_view p) { return doc.substr(0, p.size()) == p; };
  return starts("\xFE\xFF") || starts("\xFF\xFE") || starts(std::string_view("<\0?\0", 4)) ||
         starts(std::string_view("\0<\0?", 4));
}

void check_events(const std::vector<Step>& steps, std::optional<Encoding> declared, bool has_declaration,
                  bool transcoded) {
  std::vector<std::string> open;  // names of the open start tags
  bool fatal = false;
  bool seen_declaration = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (fatal) {
      FUZZ_CHECK(s.ok && s.kind == XmlEventKind::EndOfInput, "an event after a syntax error");
      continue;
    }
    if (has_declaration && i == 0) {
      FUZZ_CHECK(s.ok && s.kind == XmlEventKind::Declaration, "the declaration in front is not the first event");
    }
    if (!s.ok) {
      if (is_fatal(s.bytes)) {
        fatal = true;
      } else if (s.bytes.rfind("ill-formed document: expected `</", 0) == 0) {
        FUZZ_CHECK(!open.empty(), "a mismatch reported with no open tag");
        // the decoder in force, where it is known
        const bool utf8 = has_declaration ? (declared ? *declared == Encoding::Utf8 : !seen_declaration)
                                          : (transcoded || !seen_declaration);
        // (an empty name cannot be told from one that did not decode, which is quoted empty)
        if (utf8 && !open.back().empty() && kktest::reference_utf8_valid(open.back())) {
          // names are quoted decoded; in UTF-8 that is as they stand
          const std::string head = "ill-formed document: expected `</" + open.back() + ">`, but `</";
          FUZZ_CHECK(s.bytes.rfind(head, 0) == 0, "mismatch names another open tag: %s", s.bytes.c_str());
          const std::string found = s.bytes.substr(head.size(), s.bytes.size() - head.size() - std::string(">` was found").size());
          FUZZ_CHECK(found != open.back(), "an end tag naming the innermost open tag was refused");
          FUZZ_CHECK(found.empty() || !is_space(found.back()), "end-tag name keeps trailing white space");
        }
        open.pop_back();  // the innermost open tag counts as closed
      } else if (s.bytes.rfind("ill-formed document: close tag `</", 0) == 0) {
        FUZZ_CHECK(open.empty(), "an unmatched end tag reported while tags are open");
      } else {
        FUZZ_CHECK(s.bytes == "ill-formed document: `<!DOCTYPE>` declaration does not contain a name of a document type",
                   "unexpected error text: %s", s.bytes.c_str());
      }
      continue;
    }
    FUZZ_CHECK(static_cast<unsigned>(s.kind) <= static_cast<unsigned>(XmlEventKind::EndOfInput), "bad kind");
    // A known label in front fixes the decoder for good; otherwise it is the sniffed one (UTF-8
    // behind an unknown label) until a declaration in the body may change it.
    if (s.kind == XmlEventKind::EndOfInput) {
      // carries no content, so no decoder either
    } else if (transcoded) {
      FUZZ_CHECK(s.decoder == Encoding::Utf8, "event %zu of a UTF-16 document is not UTF-8", i);
    } else if (has_declaration && declared) {
      if (i > 0) FUZZ_CHECK(s.decoder == *declared, "event %zu has the wrong decoder", i);
    } else if (!seen_declaration && s.kind != XmlEventKind::Declaration) {
      FUZZ_CHECK(s.decoder == Encoding::Utf8, "event %zu has the wrong decoder", i);
    }
    switch (s.kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag: {
        const std::size_t ws =
            std::find_if(s.bytes.begin(), s.bytes.end(), is_space) - s.bytes.begin();
        FUZZ_CHECK(s.name_len == ws, "name length %zu, first white space at %zu", s.name_len, ws);
        if (s.kind == XmlEventKind::StartTag) open.push_back(s.bytes.substr(0, s.name_len));
        break;
      }
      case XmlEventKind::EndTag:
        FUZZ_CHECK(s.bytes.empty() || !is_space(s.bytes.back()), "end-tag name keeps trailing white space");
        FUZZ_CHECK(!open.empty() && open.back() == s.bytes, "end tag does not match the innermost start tag");
        open.pop_back();
        break;
      case XmlEventKind::CData:
        FUZZ_CHECK(s.bytes.find("]]>") == std::string::npos, "CDATA content holds its end");
        check_decoding(s);
        break;
      case XmlEventKind::Text:
        check_decoding(s);
        break;
      case XmlEventKind::Comment:
        FUZZ_CHECK(s.bytes.find("-->") == std::string::npos, "comment content holds its end");
        break;
      case XmlEventKind::Declaration:
        if (i > 0 || !has_declaration) seen_declaration = true;
        break;
      default:
        break;
    }
  }
}

// Elements closing with exactly `level` elements open around them, over the delivered events;
// empty when the document has an error (the counting stops there).
std::optional<std::uint64_t> count_from_steps(const std::vector<Step>& steps, std::uint64_t level) {
  std::uint64_t depth = 0, count = 0;
  for (const Step& s : steps) {
    if (!s.ok) return std::nullopt;
    if (s.kind == XmlEventKind::StartTag) {
      ++depth;
    } else if (s.kind == XmlEventKind::EndTag) {
      --depth;
      if (depth == level) ++count;
    } else if (s.kind == XmlEventKind::EmptyTag && depth == level) {
      ++count;
    }
  }
  return count;
}

std::string pick_declaration(std::uint8_t selector, std::optional<Encoding>& declared, bool& has) {
  has = true;
  declared.reset();
  std::string label;
  if (selector < kkfuzz::kLabelCount) {
    label = kkfuzz::kLabels[selector].label;
    declared = kkfuzz::encoding_named(kkfuzz::kLabels[selector].name);
    FUZZ_CHECK(declared.has_value(), "no encoding is named %s", std::string(kkfuzz::kLabels[selector].name).c_str());
    FUZZ_CHECK(encoding_for_label(label) == declared, "label %s names the wrong encoding", label.c_str());
  } else if (selector < 244) {
    // white space and case are not part of a label
    const auto& entry = kkfuzz::kLabels[(selector * 37u) % kkfuzz::kLabelCount];
    declared = kkfuzz::encoding_named(entry.name);
    label = std::string(selector & 1 ? " \t" : "\n") + std::string(entry.label) + (selector & 2 ? "\r " : "");
    for (std::size_t i = 0; i < label.size(); i += 2) {
      label[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[i])));
    }
  } else if (selector < 250) {
    label = selector & 1 ? "utf-9" : "x-unknown-label";
  } else {
    has = false;
    return {};
  }
  return "<?xml version=\"1.0\" encoding=\"" + label + "\"?>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static kkfuzz::MemFile file;
  std::optional<Encoding> declared;
  bool has_declaration = false;
  std::string doc = pick_declaration(data[0], declared, has_declaration);
  // The second byte may put white space in front of the body, so that it starts up to 508
  // bytes before the reader's first buffer refill (reads of kReadBytes) and crosses it.
  if (data[1] >= 128) doc.append(kReadBytes - 4 * static_cast<std::size_t>(255 - data[1]) - doc.size(), ' ');
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  doc.append(body);
  const std::string& path = file.write(doc);

  const std::vector<Step> steps = read_all(path, doc.size(), false);
  check_events(steps, declared, has_declaration, !has_declaration && sniffed_utf16(doc));

  const std::vector<Step> portable = read_all(path, doc.size(), true);
  FUZZ_CHECK(portable == steps, "the portable scan gives other events");
  FUZZ_CHECK(read_all(path, doc.size(), false, true, true) == steps, "read_event_view gives other events");
  {
    // The end of input carries no decoder of its own.
    std::vector<Step> batched = read_all_views(path, doc.size(), 2 + data[size - 1] % 7);
    FUZZ_CHECK(batched.size() == steps.size(), "read_event_views gives other events");
    batched.back().decoder = steps.back().decoder;
    FUZZ_CHECK(batched == steps, "read_event_views gives other events");
  }

  const std::vector<Step> skipped = read_all(path, doc.size(), false, false);
  FUZZ_CHECK(skipped.size() == steps.size(), "skipping content changes the events");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& full = steps[i];
    const Step& lean = skipped[i];
    FUZZ_CHECK(full.ok == lean.ok && full.kind == lean.kind && full.name_len == lean.name_len &&
                   full.decoder == lean.decoder, "skipping content changes event %zu", i);
    const bool content = full.ok && (full.kind == XmlEventKind::Text || full.kind == XmlEventKind::CData ||
                                     full.kind == XmlEventKind::Comment || full.kind == XmlEventKind::DocType);
    if (!content) {
      FUZZ_CHECK(full.bytes == lean.bytes, "skipping content changes the bytes of event %zu", i);
    } else {
      // Skipped content keeps at most what one buffer holds: a run that crosses a refill keeps
      // the buffer's unfinished tail, which can be longer than one read.
      FUZZ_CHECK(lean.bytes.size() <= full.bytes.size() && lean.bytes.size() <= kBufferBytes &&
                     full.bytes.compare(full.bytes.size() - lean.bytes.size(), lean.bytes.size(), lean.bytes) == 0,
                 "skipped content of event %zu is not a suffix of one fill", i);
    }
  }

  {
    XmlStreamError error;
    XmlReaderPtr reader = open_reader(path, error);
    std::uint64_t count = 12345;
    const bool ok = count_record_closings(*reader, count, error);
    const std::optional<std::uint64_t> expected = count_from_steps(steps, 1);
    if (expected) {
      FUZZ_CHECK(ok && count == *expected, "count_record_closings %llu, events give %llu",
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(*expected));
    } else {
      FUZZ_CHECK(!ok && count == 12345, "count_record_closings ignored an error");
      const auto first = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return !s.ok; });
      FUZZ_CHECK(error.text() == first->bytes, "count_record_closings reports another error: %s", error.text().c_str());
    }
  }
  return 0;
}
