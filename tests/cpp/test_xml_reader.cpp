// The XML reader: events and their bytes, errors and what follows them, truncated constructs,
// buffer boundaries, encoding recognition, reference resolution and record counting.
// Every document is read through both structural scans (the one chosen for this CPU and the
// portable one), by read_event, read_event_view and read_event_views with several batch sizes, and all must agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/interrupt.hpp"
#include "xml/references.hpp"
#include "xml/structural_scan.hpp"
#include "xml/xml_reader.hpp"

using namespace kestrabel::xml;

namespace {

// ---------------------------------------------------------------------------------------------
// Fixture: documents written to a private temporary directory.

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xml_reader_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    dir_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }
  std::string write(std::string_view bytes) {
    const std::string file = dir_ + "/doc" + std::to_string(files_++) + ".xml";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::perror("write");
      std::exit(2);
    }
    return file;
  }

 private:
  std::string dir_;
  int files_ = 0;
};

TempDir& temp() {
  static TempDir dir;
  return dir;
}

// ---------------------------------------------------------------------------------------------
// Runs. An item is one event written as a letter, ':' and its bytes (start and empty-element
// tags add '|' and the name length), "ERR:" and the error text, or "$" for end of input.

char letter(XmlEventKind kind) {
  switch (kind) {
    case XmlEventKind::StartTag: return 'S';
    case XmlEventKind::EndTag: return 'E';
    case XmlEventKind::EmptyTag: return 'M';
    case XmlEventKind::Text: return 'T';
    case XmlEventKind::CData: return 'D';
    case XmlEventKind::Comment: return 'C';
    case XmlEventKind::Declaration: return 'X';
    case XmlEventKind::ProcessingInstruction: return 'P';
    case XmlEventKind::DocType: return 'Y';
    case XmlEventKind::EndOfInput: return '$';
  }
  return '?';
}

std::string item(XmlEventKind kind, std::string_view bytes, std::size_t name_len) {
  if (kind == XmlEventKind::EndOfInput) return "$";
  std::string s(1, letter(kind));
  s += ':';
  s += bytes;
  if (kind == XmlEventKind::StartTag || kind == XmlEventKind::EmptyTag) {
    s += '|';
    s += std::to_string(name_len);
  }
  return s;
}

std::string show(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& it : items) {
    std::string shown = it.size() > 60 ? it.substr(0, 60) + "...(" + std::to_string(it.size()) + ")" : it;
    s += "[" + shown + "] ";
  }
  return s;
}

const std::size_t kMaxItems = 200000;

// Everything read_event gives, going on after errors, to the first end of input, which must
// then repeat. Also records each event's decoder, in `decoders`.
// Every document is read whole (as large reads as the reader takes) and with reads cut short:
// at the size of the smallest buffer a reader may have, so a fill ends where the boundary
// cases below put their constructs, and at a small odd size, so boundaries fall everywhere.
constexpr std::size_t kWholeReads = 0;
constexpr std::size_t kReadLimits[] = {kWholeReads, 8192, 997};

XmlReaderPtr open_for_test(const std::string& path, bool portable, std::size_t read_limit, XmlStreamError& error) {
  XmlReaderPtr reader = open_xml_reader(path, error);
  if (reader && portable) use_portable_scan(*reader);
  if (reader && read_limit != kWholeReads) limit_reads(*reader, read_limit);
  return reader;
}

// open_for_test for an item list: on failure the list takes "OPEN:" and the error.
XmlReaderPtr open_items(const std::string& path, bool portable, std::size_t read_limit, XmlStreamError& error,
                        std::vector<std::string>& items) {
  XmlReaderPtr reader = open_for_test(path, portable, read_limit, error);
  if (!reader) items.push_back("OPEN:" + error.text());
  return reader;
}

// How read_items takes each event's bytes: copied by read_event, or shown by read_event_view.
enum class Take { Copy, View };

std::vector<std::string> read_items(const std::string& path, bool portable, std::vector<Encoding>* decoders = nullptr,
                                    std::size_t read_limit = kWholeReads, Take take = Take::Copy) {
  std::vector<std::string> items;
  XmlStreamError error;
  XmlReaderPtr reader = open_items(path, portable, read_limit, error, items);
  if (!reader) return items;
  std::string buffer;
  buffer.reserve(4096);
  XmlEvent event;
  while (items.size() < kMaxItems) {
    std::string_view bytes;
    bool ok;
    if (take == Take::View) {
      buffer = "stale";  // the reader must overwrite what an earlier event left, not add to it
      ok = read_event_view(*reader, buffer, event, bytes, error);
    } else {
      buffer.clear();
      ok = read_event(*reader, buffer, event, error);
      bytes = buffer;
    }
    if (!ok) {
      CHECK(error.variant() == XmlStreamError::Variant::Xml);
      items.push_back("ERR:" + error.text());
      continue;
    }
    items.push_back(item(event.kind, bytes, event.name_len));
    if (decoders != nullptr) decoders->push_back(event.decoder);
    if (event.kind == XmlEventKind::EndOfInput) break;
  }
  for (int i = 0; i < 2; ++i) {
    buffer.clear();
    const bool ok = read_event(*reader, buffer, event, error);
    CHECK_MSG(ok && event.kind == XmlEventKind::EndOfInput, "end of input repeats: " + path);
  }
  return items;
}

// The same through read_event_views in batches of `capacity`, with each batch's decoder.
std::vector<std::string> view_items(const std::string& path, bool portable, std::size_t capacity,
                                    std::vector<Encoding>* decoders, std::size_t read_limit = kWholeReads,
                                    bool skip_blank = false) {
  std::vector<std::string> items;
  XmlStreamError error;
  XmlReaderPtr reader = open_items(path, portable, read_limit, error, items);
  if (!reader) return items;
  std::string spill;
  std::vector<XmlEventView> events(capacity);
  bool ended = false;
  while (!ended && items.size() < kMaxItems) {
    spill = "stale";
    std::size_t filled = 99;
    Encoding decoder = Encoding::Utf8;
    if (!read_event_views(*reader, spill, events.data(), capacity, filled, decoder, error, skip_blank)) {
      CHECK(filled == 0);
      items.push_back("ERR:" + error.text());
      continue;
    }
    CHECK(filled >= 1 && filled <= capacity);
    for (std::size_t i = 0; i < filled && !ended; ++i) {
      items.push_back(item(events[i].kind, events[i].bytes, events[i].name_len));
      if (decoders != nullptr) decoders->push_back(decoder);
      ended = events[i].kind == XmlEventKind::EndOfInput;
    }
  }
  return items;
}

// The record count through count_record_closings, or "ERR:" and the error.
std::string count_of(const std::string& path, bool portable, std::size_t read_limit = kWholeReads) {
  XmlStreamError error;
  XmlReaderPtr reader = open_for_test(path, portable, read_limit, error);
  if (!reader) return "OPEN:" + error.text();
  std::uint64_t count = 12345;
  if (!count_record_closings(*reader, count, error)) {
    CHECK_MSG(count == 12345, "a failed count leaves the count alone");
    return "ERR:" + error.text();
  }
  return std::to_string(count);
}

// Whether `fewer` is `all` with only texts of white space between two tags left out.
bool leaves_out_only_blank_text_between_tags(const std::vector<std::string>& all, const std::vector<std::string>& fewer) {
  const auto tag = [](const std::string& it) { return !it.empty() && (it[0] == 'S' || it[0] == 'E' || it[0] == 'M'); };
  std::size_t j = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (j < fewer.size() && fewer[j] == all[i]) {
      ++j;
      continue;
    }
    const std::string& it = all[i];
    const bool blank = it.size() > 2 && it.compare(0, 2, "T:") == 0 &&
                       it.find_first_not_of(" \t\r\n", 2) == std::string::npos;
    if (!blank || i == 0 || i + 1 == all.size() || !tag(all[i - 1]) || !tag(all[i + 1])) return false;
  }
  return j == fewer.size();
}

// Reads the file at `path` every way (both scans, every read size, read_event, read_event_view
// and read_event_views in batches of several sizes) and checks that all agree; returns the
// read_event items.
std::vector<std::string> read_path(const std::string& path, const std::string& label) {
  std::vector<Encoding> best_decoders;
  const std::vector<std::string> best = read_items(path, false, &best_decoders);
  for (const std::size_t limit : kReadLimits) {
    const std::string how = limit == kWholeReads ? "" : ", reads of " + std::to_string(limit);
    for (const bool port : {false, true}) {
      if (limit != kWholeReads || port) {
        const std::vector<std::string> other = read_items(path, port, nullptr, limit);
        CHECK_MSG(other == best, label + ": read_event" + (port ? " (portable" : " (best") + how + ") differs:\n  " +
                                     show(best) + "\n  " + show(other));
      }
      const std::vector<std::string> viewed = read_items(path, port, nullptr, limit, Take::View);
      CHECK_MSG(viewed == best, label + ": read_event_view" + (port ? " (portable" : " (best") + how +
                                    ") differs:\n  " + show(best) + "\n  " + show(viewed));
      for (const std::size_t capacity : {std::size_t{2}, std::size_t{3}, std::size_t{512}}) {
        std::vector<Encoding> decoders;
        const std::vector<std::string> batched = view_items(path, port, capacity, &decoders, limit);
        CHECK_MSG(batched == best, label + ": read_event_views (" + std::to_string(capacity) +
                                       (port ? ", portable" : "") + how + ") differs:\n  " + show(best) + "\n  " +
                                       show(batched));
        // The decoder of every event but the end of input, which carries none of its own.
        bool same_decoders = decoders.size() == best_decoders.size();
        for (std::size_t i = 0; same_decoders && i + 1 < decoders.size(); ++i) {
          same_decoders = decoders[i] == best_decoders[i];
        }
        CHECK_MSG(same_decoders, label + ": read_event_views decoders differ");
        const std::vector<std::string> lean = view_items(path, port, capacity, nullptr, limit, true);
        CHECK_MSG(leaves_out_only_blank_text_between_tags(best, lean),
                  label + ": read_event_views leaving out blank text (" + std::to_string(capacity) +
                      (port ? ", portable" : "") + how + ") differs:\n  " + show(best) + "\n  " + show(lean));
      }
    }
  }
  return best;
}

std::vector<std::string> read_doc(std::string_view doc, const std::string& label) {
  return read_path(temp().write(doc), label);
}

void expect_items(std::string_view doc, const std::vector<std::string>& expected, const std::string& label) {
  const std::vector<std::string> got = read_doc(doc, label);
  CHECK_MSG(got == expected, label + ":\n  expected " + show(expected) + "\n  got      " + show(got));
}

// The count by count_record_closings (both scans, every read size) must be `expected`.
void expect_count(std::string_view doc, const std::string& expected, const std::string& label) {
  const std::string path = temp().write(doc);
  for (const std::size_t limit : kReadLimits) {
    for (const bool port : {false, true}) {
      const std::string got = count_of(path, port, limit);
      CHECK_MSG(got == expected, label + ": count " + got + ", expected " + expected + (port ? " (portable)" : "") +
                                     ", reads of " + std::to_string(limit));
    }
  }
}

const std::string kTagNotClosed = "ERR:syntax error: tag not closed: `>` not found before end of input";
const std::string kUnknown = "ERR:syntax error: unknown or missed symbol in markup";
const std::string kCommentNotClosed = "ERR:syntax error: comment not closed: `-->` not found before end of input";
const std::string kCDataNotClosed = "ERR:syntax error: CDATA not closed: `]]>` not found before end of input";
const std::string kDocTypeNotClosed = "ERR:syntax error: DOCTYPE not closed: `>` not found before end of input";
const std::string kPiNotClosed =
    "ERR:syntax error: processing instruction or xml declaration not closed: `?>` not found before end of input";

// ---------------------------------------------------------------------------------------------
// Events.

void test_events() {
  struct Case {
    const char* doc;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"", {"$"}},
      {" \r\n\t", {"T: \r\n\t", "$"}},
      {"<a>x</a>", {"S:a|1", "T:x", "E:a", "$"}},
      {"<p:a b=\"1\"\tc='2'>t</p:a \t\r\n>", {"S:p:a b=\"1\"\tc='2'|3", "T:t", "E:p:a", "$"}},
      {"<a\nb>\n</a>", {"S:a\nb|1", "T:\n", "E:a", "$"}},
      {"<a/><a /><a b='1'/>", {"M:a|1", "M:a |1", "M:a b='1'|1", "$"}},
      // '>' and '/' inside quotes do not end a tag; each kind of quote hides the other.
      {"<a x='>' y=\"/>\"/>", {"M:a x='>' y=\"/>\"|1", "$"}},
      {"<a x=\"it's > 1\" y='say \"hi\" >'>z</a>", {"S:a x=\"it's > 1\" y='say \"hi\" >'|1", "T:z", "E:a", "$"}},
      {"<a>1 > 0 \"q' ; &amp;</a>", {"S:a|1", "T:1 > 0 \"q' ; &amp;", "E:a", "$"}},
      {"<a>x\r\ny</a>", {"S:a|1", "T:x\r\ny", "E:a", "$"}},
      {"lead<a/>trail", {"T:lead", "M:a|1", "T:trail", "$"}},
      {"<a/><b></b>text", {"M:a|1", "S:b|1", "E:b", "T:text", "$"}},
      {"<r><a><b/></a></r>", {"S:r|1", "S:a|1", "M:b|1", "E:a", "E:r", "$"}},
      // A truncated document that only lacks end tags ends without an error.
      {"<r><a>t", {"S:r|1", "S:a|1", "T:t", "$"}},
      {"<!-- c -- d - -->", {"C: c -- d - ", "$"}},
      {"<!---->", {"C:", "$"}},
      {"<!--->-->", {"C:->", "$"}},
      {"<![CDATA[ <x> ]] ]>]]>", {"D: <x> ]] ]>", "$"}},
      {"<![CDATA[]]>", {"D:", "$"}},
      {"<?pi some > data?>", {"P:pi some > data", "$"}},
      {"<?" "?>", {"P:", "$"}},
      {"<?xml version=\"1.0\"?>", {"X:xml version=\"1.0\"", "$"}},
      {"<?xml?>", {"X:xml", "$"}},
      {"<?xml\tversion='1.0'?>", {"X:xml\tversion='1.0'", "$"}},
      {"<?xmlfoo?><?xml-stylesheet href='a'?>", {"P:xmlfoo", "P:xml-stylesheet href='a'", "$"}},
      {"<a/><?xml version='1.0'?><?xml?>", {"M:a|1", "X:xml version='1.0'", "X:xml", "$"}},
      // A name runs to the first white space, quotes and all.
      {"<r><a\"x>y\"></a\"x>y\">", {"S:r|1", "S:a\"x>y\"|6", "E:a\"x>y\"", "$"}},
      {"<!DOCTYPE r><r/>", {"Y:r", "M:r|1", "$"}},
      {"<!doctype  r SYSTEM \"a>b\">", {"Y:r SYSTEM \"a>b\"", "$"}},
      // The internal subset: quotes, comments and instructions in it hide '>' and ']'.
      {"<!DOCTYPE r [ <!ENTITY e \"v>]\"> <!-- ] > ' --> <?p ]>?> <!ELEMENT r ANY> ]><r/>",
       {"Y:r [ <!ENTITY e \"v>]\"> <!-- ] > ' --> <?p ]>?> <!ELEMENT r ANY> ]", "M:r|1", "$"}},
      {"<!DOCTYPE r [<!---->]>", {"Y:r [<!---->]", "$"}},
  };
  for (const Case& c : cases) expect_items(c.doc, c.items, std::string("events of ") + c.doc);
}

// ---------------------------------------------------------------------------------------------
// Errors, and what reading does after them.

void test_errors() {
  struct Case {
    const char* doc;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      // Syntax errors end the input.
      {"<r>", {"S:r|1", "$"}},
      {"<r><", {"S:r|1", kTagNotClosed, "$"}},
      {"<a b=\"x>\"", {kTagNotClosed, "$"}},
      {"<a b='x>\"'", {kTagNotClosed, "$"}},
      {"<a></a", {"S:a|1", kTagNotClosed, "$"}},
      {"<!x>", {kUnknown, "$"}},
      {"<!>", {kUnknown, "$"}},
      {"<!ELEMENT a>", {kUnknown, "$"}},
      // "<!-" must go on with "-", "<![" with "CDATA[", "<!D" with "OCTYPE" (any case): a wrong
      // byte there is unknown markup, the end of input there leaves the construct unclosed.
      {"<!-x-->", {kUnknown, "$"}},
      {"<![CDAT[x]]>", {kUnknown, "$"}},
      {"<![cdata[x]]>", {kUnknown, "$"}},
      {"<!DOCTYP r>", {kUnknown, "$"}},
      {"<!-- x --", {kCommentNotClosed, "$"}},
      {"<!-->", {kCommentNotClosed, "$"}},
      {"<!--->", {kCommentNotClosed, "$"}},
      {"<![CDATA[x]]", {kCDataNotClosed, "$"}},
      {"<![CDATA[]>", {kCDataNotClosed, "$"}},
      {"<!DOCTYPE r [ <!ENTITY e \">\"> ]", {kDocTypeNotClosed, "$"}},
      {"<!DOCTYPE r [ <!-- ]> -->", {kDocTypeNotClosed, "$"}},
      {"<?>", {kPiNotClosed, "$"}},
      {"<?pi ?", {kPiNotClosed, "$"}},
      {"<a/><?xml version='1.0'", {"M:a|1", kPiNotClosed, "$"}},
      // Ill-formed documents go on with the next construct.
      {"<r><a></b></r>", {"S:r|1", "S:a|1", "ERR:ill-formed document: expected `</a>`, but `</b>` was found", "E:r", "$"}},
      {"</a><b/>", {"ERR:ill-formed document: close tag `</a>` does not match any open tag", "M:b|1", "$"}},
      {"<a></a x>", {"S:a|1", "ERR:ill-formed document: expected `</a>`, but `</a x>` was found", "$"}},
      {"<a></a></a>", {"S:a|1", "E:a", "ERR:ill-formed document: close tag `</a>` does not match any open tag", "$"}},
      {"<A></a>", {"S:A|1", "ERR:ill-formed document: expected `</A>`, but `</a>` was found", "$"}},
      {"<p:a></a>", {"S:p:a|3", "ERR:ill-formed document: expected `</p:a>`, but `</a>` was found", "$"}},
      {"<a></ a>", {"S:a|1", "ERR:ill-formed document: expected `</a>`, but `</ a>` was found", "$"}},
      {"<!DOCTYPE>x", {"ERR:ill-formed document: `<!DOCTYPE>` declaration does not contain a name of a document type",
                       "T:x", "$"}},
      {"<!DOCTYPE \t\r\n><a/>",
       {"ERR:ill-formed document: `<!DOCTYPE>` declaration does not contain a name of a document type", "M:a|1", "$"}},
      // An end tag of a name with an open quote runs past the first '>'.
      {"<r><a\"b c\"></a\"b>x\">",
       {"S:r|1", "S:a\"b c\"|3", "ERR:ill-formed document: expected `</a\"b>`, but `</a\"b>x\">` was found", "$"}},
      // The same where the start tag is too long for one window of the masks.
      {"<r><a\"b c\" pad=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"></a\"b>x\">",
       {"S:r|1", "S:a\"b c\" pad=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"|3",
        "ERR:ill-formed document: expected `</a\"b>`, but `</a\"b>x\">` was found", "$"}},
      // Names in mismatch messages are decoded, and left empty when they cannot be.
      {"<r>\xff</\xfe>", {"S:r|1", "T:\xff", "ERR:ill-formed document: expected `</r>`, but `</>` was found", "$"}},
      {"<\xe9></\xe8>", {"S:\xe9|1", "ERR:ill-formed document: expected `</>`, but `</>` was found", "$"}},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><\xe9></\xe8>",
       {"X:xml version=\"1.0\" encoding=\"windows-1252\"", "S:\xe9|1",
        "ERR:ill-formed document: expected `</\xc3\xa9>`, but `</\xc3\xa8>` was found", "$"}},
      {"<r><?xml version=\"1.0\" encoding=\"windows-1252\"?><\xe9></\xe8>",
       {"S:r|1", "X:xml version=\"1.0\" encoding=\"windows-1252\"", "S:\xe9|1",
        "ERR:ill-formed document: expected `</\xc3\xa9>`, but `</\xc3\xa8>` was found", "$"}},
  };
  for (const Case& c : cases) expect_items(c.doc, c.items, std::string("errors of ") + c.doc);
}

// Every proper prefix of a construct that ends inside it gives that construct's error.
void test_truncated_prefixes() {
  struct Case {
    std::string construct;
    std::string error_after_lt;  // once more than "<" is there
  };
  const std::vector<Case> cases = {
      {"<a b=\"1\" c='x>y'/>", kTagNotClosed},
      {"</a >", kTagNotClosed},
      {"<!-- c -->", kCommentNotClosed},
      {"<![CDATA[x]]>", kCDataNotClosed},
      {"<!DOCTYPE r [ <!ENTITY e \"]>\"> ]>", kDocTypeNotClosed},
      {"<!doctype r>", kDocTypeNotClosed},
      {"<?xml version=\"1.0\"?>", kPiNotClosed},
      {"<?pi x?>", kPiNotClosed},
  };
  for (const Case& c : cases) {
    const bool end_tag = c.construct[1] == '/';
    for (std::size_t n = 1; n < c.construct.size(); ++n) {
      const std::string prefix = c.construct.substr(0, n);
      std::string error = c.error_after_lt;
      if (n == 1) error = kTagNotClosed;
      if (n == 2 && c.construct[1] == '!') error = kUnknown;
      std::vector<std::string> expected;
      std::string doc = prefix;
      if (end_tag) {
        doc = "<a>" + prefix;
        expected.push_back("S:a|1");
      }
      expected.push_back(error);
      expected.push_back("$");
      expect_items(doc, expected, "prefix " + prefix);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Opening and reading errors.

void test_open_and_read_errors() {
  XmlStreamError error;
  XmlReaderPtr missing = open_xml_reader(temp().path() + "/no-such-file.xml", error);
  CHECK(!missing);
  CHECK(error.variant() == XmlStreamError::Variant::Io);
  CHECK_EQ(error.text(), std::string("No such file or directory (os error 2)"));

  XmlReaderPtr nul = open_xml_reader(temp().write("<a/>") + std::string(1, '\0') + "x", error);
  CHECK(!nul);
  CHECK(error.variant() == XmlStreamError::Variant::Io);
  CHECK_EQ(error.text(), std::string("file name contained an unexpected NUL byte"));

  // A directory opens, and fails on its first read; the input then ends.
  const std::vector<std::string> dir = read_items(temp().path(), false);
  CHECK_MSG((dir == std::vector<std::string>{"ERR:I/O error: Is a directory (os error 21)", "$"}), show(dir));
  CHECK_EQ(count_of(temp().path(), false), std::string("ERR:I/O error: Is a directory (os error 21)"));
}

// ---------------------------------------------------------------------------------------------
// Interruption: the installed check is polled while the reader reads, and its stop ends the
// input as a read error does.

struct StopWhenAsked final : kestrabel::InterruptCheck {
  int asked = 0;
  bool should_stop() override {
    ++asked;
    return true;
  }
};

void test_interruption() {
  StopWhenAsked check;
  XmlStreamError error;
  XmlReaderPtr reader = open_xml_reader("/dev/zero", error);
  CHECK(reader != nullptr);
  std::uint64_t count = 7;
  {
    kestrabel::InterruptScope scope(&check);
    // endless text: only the check ends it, within one poll interval
    CHECK(!count_record_closings(*reader, count, error));
  }
  CHECK_EQ(check.asked, 1);
  CHECK(error.variant() == XmlStreamError::Variant::Interrupted);
  CHECK_EQ(count, std::uint64_t{7});
  std::string buffer;
  XmlEvent event;
  CHECK(read_event(*reader, buffer, event, error) && event.kind == XmlEventKind::EndOfInput);

  // Without a check nothing is asked; a scope of null installs none.
  kestrabel::InterruptScope none(nullptr);
  const std::string doc = temp().write("<r>" + std::string(100000, 'x') + "<a/><a/></r>");
  reader = open_xml_reader(doc, error);
  CHECK(reader != nullptr && count_record_closings(*reader, count, error) && count == 2);
  CHECK_EQ(check.asked, 1);
}

// ---------------------------------------------------------------------------------------------
// Buffer boundaries: each construct placed at every offset around the end of the first fill,
// and events far larger than a fill.

void test_boundaries() {
  struct Snippet {
    std::string text;
    std::vector<std::string> items;
  };
  const std::string long_name(80, 'n');
  const std::vector<Snippet> snippets = {
      {"<a b=\"1\" c='x>y'>t</a \n>", {"S:a b=\"1\" c='x>y'|1", "T:t", "E:a"}},
      {"<e/><e f=\"v\" />", {"M:e|1", "M:e f=\"v\" |1"}},
      {"<!-- c - -> -->", {"C: c - -> "}},
      {"<![CDATA[ ]> ]] ]]>", {"D: ]> ]] "}},
      {"<?pi x ? >?>", {"P:pi x ? >"}},
      {"<!DOCTYPE d [ <!ENTITY e \"]>\"> <!-- ]> --> ]>", {"Y:d [ <!ENTITY e \"]>\"> <!-- ]> --> ]"}},
      {"<" + long_name + " k='v'></" + long_name + ">", {"S:" + long_name + " k='v'|80", "E:" + long_name}},
      {"</r><r>", {"E:r", "S:r|1"}},
      {"&amp; \xc3\xa9<x/>", {"T:&amp; \xc3\xa9", "M:x|1"}},
  };
  const std::size_t fill = 8192;
  for (const Snippet& snippet : snippets) {
    for (std::size_t at = fill - snippet.text.size() - 2; at <= fill + 2; ++at) {
      const std::string filler(at - 3, 'x');
      const std::string doc = "<r>" + filler + snippet.text + "</r>";
      std::vector<std::string> expected = {"S:r|1", "T:" + filler};
      // Text right after the filler joins it.
      if (snippet.items[0][0] == 'T') {
        expected.back() += snippet.items[0].substr(2);
        expected.insert(expected.end(), snippet.items.begin() + 1, snippet.items.end());
      } else {
        expected.insert(expected.end(), snippet.items.begin(), snippet.items.end());
      }
      expected.push_back("E:r");
      expected.push_back("$");
      expect_items(doc, expected, "snippet at " + std::to_string(at) + ": " + snippet.text.substr(0, 20));
    }
  }
  // A mismatch found across the boundary gives the same error.
  for (std::size_t at = fill - 6; at <= fill + 1; ++at) {
    const std::string filler(at - 6, 'x');
    expect_items("<r><a>" + filler + "</b></r>",
                 {"S:r|1", "S:a|1", "T:" + filler, "ERR:ill-formed document: expected `</a>`, but `</b>` was found",
                  "E:r", "$"},
                 "mismatch at " + std::to_string(at));
  }
  // Events many fills long.
  const std::string big_text(100000, 't');
  const std::string big_value(40000, 'v');
  const std::string big_name(20000, 'm');
  const std::string big_comment(50000, '-');
  const std::string big_cdata(30000, ']');
  expect_items("<r>" + big_text + "<a k=\"" + big_value + "\">" + "<" + big_name + "/>" + "<!--" + big_comment + "-->" +
                   "<![CDATA[" + big_cdata + "]]></a></r>" + big_text,
               {"S:r|1", "T:" + big_text, "S:a k=\"" + big_value + "\"|1", "M:" + big_name + "|20000",
                "C:" + big_comment, "D:" + big_cdata, "E:a", "E:r", "T:" + big_text, "$"},
               "events larger than a fill");
  expect_items("<" + big_name + ">x</" + big_name + ">", {"S:" + big_name + "|20000", "T:x", "E:" + big_name, "$"},
               "long names match");
  expect_items("<r>" + big_text, {"S:r|1", "T:" + big_text, "$"}, "long text at the end");
  expect_items("<r>" + big_text + "<a b='", {"S:r|1", "T:" + big_text, kTagNotClosed, "$"}, "unclosed at the end");
}

// Random well-formed documents, with the events they must give known from their making: long
// and short names, attributes with either quote and quotes, '>' and '<' inside, comments,
// CDATA, instructions and text of all sizes, so every construct meets buffer ends in many ways.
struct Generated {
  std::string doc;
  std::vector<std::string> items;
  std::uint64_t records = 0;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  Generated make(std::size_t target) {
    Generated g;
    while (g.doc.size() < target) element(g, 0, 1 + pick(2));
    g.items.push_back("$");
    return g;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string random_text(std::size_t max_len, std::string_view avoid_end) {
    static const char* pieces[] = {"a", "b", " ", "\n", ">", "'", "\"", "&amp;", "\xc3\xa9", "\xe6\x9d\xb1", ";", "-",
                                   "]", "?", "x"};
    std::string s;
    const std::size_t len = chance(3) ? 2000 + pick(20000) : pick(max_len);
    while (s.size() < len) s += pieces[pick(sizeof pieces / sizeof *pieces)];
    // No closing delimiter may appear inside, nor a prefix of it at the end.
    for (;;) {
      const std::size_t bad = s.find(avoid_end);
      if (bad == std::string::npos) break;
      s[bad] = 'x';
    }
    while (!s.empty() && !avoid_end.empty() && avoid_end.find(s.back()) != std::string_view::npos) s.back() = 'z';
    return s;
  }

  std::string name() {
    static const char* names[] = {"a", "item", "p:rec", "cat:product", "x1", "dc:title", "n"};
    if (chance(4)) return std::string(17 + pick(70), 'L');
    return names[pick(sizeof names / sizeof *names)];
  }

  std::string attributes() {
    std::string s;
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      static const char* spaces[] = {" ", "\t", "\n  ", "\r\n"};
      s += spaces[pick(4)];
      s += 'k';
      s += std::to_string(i);
      s += '=';
      const char quote = chance(50) ? '"' : '\'';
      std::string value = random_text(chance(10) ? 100 : 12, std::string(1, quote));
      if (chance(10)) value += "<";
      s += quote + value + quote;
    }
    if (chance(10)) s += " ";
    return s;
  }

  void text(Generated& g) {
    std::string t = random_text(40, "<");
    if (t.empty()) return;
    // Text right after text joins it.
    if (!g.items.empty() && g.items.back()[0] == 'T') {
      g.items.back() += t;
    } else {
      g.items.push_back("T:" + t);
    }
    g.doc += t;
  }

  void misc(Generated& g) {
    switch (pick(4)) {
      case 0: {
        const std::string c = random_text(30, "--");
        g.doc += "<!--" + c + "-->";
        g.items.push_back("C:" + c);
        break;
      }
      case 1: {
        const std::string c = random_text(30, "]]>");
        g.doc += "<![CDATA[" + c + "]]>";
        g.items.push_back("D:" + c);
        break;
      }
      case 2: {
        const std::string c = "pi" + random_text(20, "?>");
        g.doc += "<?" + c + "?>";
        g.items.push_back("P:" + c);
        break;
      }
      default:
        text(g);
    }
  }

  void element(Generated& g, int depth, std::size_t children_hint) {
    const std::string n = name();
    const std::string attrs = attributes();
    if (depth == 1) ++g.records;  // a child of a top-level element
    if (chance(25) || depth > 5) {
      const std::string content = n + attrs + (chance(50) ? " " : "");
      g.doc += "<" + content + "/>";
      g.items.push_back("M:" + content + "|" + std::to_string(n.size()));
      return;
    }
    g.doc += "<" + n + attrs + ">";
    g.items.push_back("S:" + n + attrs + "|" + std::to_string(n.size()));
    const std::size_t children = depth == 0 ? 3 + pick(40) : pick(children_hint + 3);
    for (std::size_t i = 0; i < children; ++i) {
      if (chance(40)) misc(g);
      element(g, depth + 1, children_hint);
    }
    if (chance(30)) misc(g);
    static const char* trailing[] = {"", "", "", " ", "\t\n"};
    g.doc += "</" + n + trailing[pick(5)] + ">";
    g.items.push_back("E:" + n);
    if (chance(30)) text(g);
  }

  std::mt19937 rng_;
};

void test_generated_documents() {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    Generator gen(seed);
    const Generated g = gen.make(seed <= 6 ? 30000 : 120000);
    expect_items(g.doc, g.items, "generated document " + std::to_string(seed));
    expect_count(g.doc, std::to_string(g.records), "records of generated document " + std::to_string(seed));
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding recognition.

void expect_decoders(std::string_view doc, const std::vector<std::string>& items, const std::vector<Encoding>& decoders,
                     const std::string& label) {
  const std::string path = temp().write(doc);
  std::vector<Encoding> got_decoders;
  const std::vector<std::string> got = read_items(path, false, &got_decoders);
  CHECK_MSG(got == items, label + ": " + show(got));
  got_decoders.pop_back();  // end of input
  CHECK_MSG(got_decoders == decoders, label + ": decoders differ");
}

std::string bytes(const char* s, std::size_t n) { return std::string(s, n); }

void test_encoding_recognition() {
  using E = Encoding;
  const E W = E::Windows1252;
  // First bytes: byte-order marks are skipped; the other patterns stay in the document. UTF-16
  // documents are read transcoded, so their events carry UTF-8.
  expect_decoders("\xEF\xBB\xBFx<a/>", {"T:x", "M:a|1", "$"}, {E::Utf8, E::Utf8}, "UTF-8 mark");
  expect_decoders(bytes("\xFE\xFF\0x\0<\0a\0/\0>", 12), {"T:x", "M:a|1", "$"}, {E::Utf8, E::Utf8}, "UTF-16BE mark");
  expect_decoders(bytes("\xFF\xFEx\0<\0a\0/\0>\0", 12), {"T:x", "M:a|1", "$"}, {E::Utf8, E::Utf8}, "UTF-16LE mark");
  expect_decoders("\xFF\xFE", {"$"}, {}, "a mark alone");
  expect_decoders("\xFF\xFEx", {"ERR:cannot decode input using UTF-16LE", "$"}, {}, "an odd byte after the mark");
  expect_decoders(bytes("<\0?\0p\0?\0>\0x\0", 12), {"P:p", "T:x", "$"}, {E::Utf8, E::Utf8}, "3C 00 3F 00");
  expect_decoders(bytes("\0<\0?\0p\0?\0>\0x", 12), {"P:p", "T:x", "$"}, {E::Utf8, E::Utf8}, "00 3C 00 3F");
  expect_decoders(bytes("<\0?", 3), {kTagNotClosed, "$"}, {}, "too short for a pattern");
  expect_decoders("<?xm?>x", {"P:xm", "T:x", "$"}, {E::Utf8, E::Utf8}, "3C 3F 78 6D");
  // The first declaration naming a known label sets the decoder for what follows it.
  expect_decoders("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>x</r>",
                  {"X:xml version=\"1.0\" encoding=\"ISO-8859-1\"", "S:r|1", "T:x", "E:r", "$"},
                  {E::Utf8, W, W, W}, "ISO-8859-1 is windows-1252");
  const struct {
    const char* doc;
    Encoding decoder;
  } declarations[] = {
      {"<?xml encoding=' Latin1\t'?>x", W},               // trimmed, any case
      {"<?xml version='1.0' encoding=\"latin1\" standalone='yes'?>x", W},
      {"<r><?xml version=\"1.0\" encoding=\"latin1\"?>x", W},  // anywhere in the document
      {"<?xml encoding=\"klingon\"?><?xml encoding=\"latin1\"?>x", W},  // the first known label counts
      {"<?xml encoding=\"latin1\"?><?xml encoding=\"utf-8\"?>x", W},    // later ones are ignored
      {"\xEF\xBB\xBF<?xml encoding=\"windows-1252\"?>x", W},              // overrides the first bytes
      {"\xEF\xBB\xBF<?xml encoding=\"UTF-16\"?>x", E::Utf16Le},
      {"<?xml encoding=\"klingon\"?>x", E::Utf8},
      {"<?xml encoding=latin1?>x", E::Utf8},
      {"<?xml version=\"1.0\"encoding=\"latin1\"?>x", E::Utf8},
      {"<?xml version=1.0 encoding=\"latin1\"?>x", E::Utf8},
      {"<?xml encoding \"latin1\"?>x", E::Utf8},
      {"<?xml encoding=\"latin1?>x", E::Utf8},
      {"<?xml-stylesheet encoding=\"latin1\"?>x", E::Utf8},
      {"<?xmlencoding=\"latin1\"?>x", E::Utf8},
      {"<?xml Encoding=\"latin1\"?>x", E::Utf8},
  };
  for (const auto& d : declarations) {
    const std::string path = temp().write(d.doc);
    std::vector<Encoding> decoders;
    const std::vector<std::string> items = read_items(path, false, &decoders);
    CHECK_MSG(items.size() >= 2 && items[items.size() - 2] == "T:x", std::string(d.doc) + ": " + show(items));
    CHECK_MSG(decoders.size() >= 2 && decoders[decoders.size() - 2] == d.decoder, std::string("decoder for ") + d.doc);
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-16 documents: read transcoded, they give the events, errors and counts of the same
// document in UTF-8.

// UTF-16 of valid UTF-8, written independently of the transcoder under test.
std::string utf16_of(std::string_view utf8, bool big_endian) {
  std::string out;
  auto unit = [&](std::uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string unit_bytes(std::uint32_t u, bool big_endian) {
  const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
  return big_endian ? std::string{hi, lo} : std::string{lo, hi};
}

// `doc` (UTF-8, starting with "<?" so it may go without a mark) in UTF-16 both ways, with and
// without a mark, must read and count as `doc` itself.
void expect_utf16_like_utf8(const std::string& doc, const std::string& label) {
  const std::vector<std::string> expected = read_doc(doc, label);
  const std::string path = temp().write(doc);
  const std::string count = count_of(path, false);
  for (const bool big_endian : {false, true}) {
    for (const bool mark : {true, false}) {
      const std::string how = label + (big_endian ? ", UTF-16BE" : ", UTF-16LE") + (mark ? " with mark" : "");
      const std::string encoded = (mark ? unit_bytes(0xFEFF, big_endian) : "") + utf16_of(doc, big_endian);
      const std::vector<std::string> got = read_doc(encoded, how);
      CHECK_MSG(got == expected, how + ":\n  expected " + show(expected) + "\n  got      " + show(got));
      expect_count(encoded, count, how);
    }
  }
}

void test_utf16_documents() {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    Generator gen(seed);
    expect_utf16_like_utf8("<?xml version=\"1.0\"?>" + gen.make(20000).doc, "generated document " + std::to_string(seed));
  }
  // Characters outside the BMP (surrogate pairs) and two- and three-byte ones, at every offset
  // from the start so that reads of every size split them everywhere, between ASCII runs long
  // enough for the vector path.
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>";
  const std::string chars[] = {"\xf0\x9f\x98\x80", "\xc3\xa9", "\xe6\x9d\xb1", "\xf4\x8f\xbf\xbf"};
  for (std::size_t i = 0; doc.size() < 60000; ++i) {
    doc += "<v a=\"" + chars[i % 4] + "\">" + std::string(i % 37, 'x') + chars[(i + 1) % 4] + chars[i % 3] + "</v>";
  }
  doc += "</r>";
  expect_utf16_like_utf8(doc, "non-BMP characters");
  // A declaration in a UTF-16 document leaves its text UTF-8.
  const std::string declared = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\xc3\xa9</r>";
  std::vector<Encoding> decoders;
  const std::vector<std::string> items =
      read_items(temp().write(unit_bytes(0xFEFF, false) + utf16_of(declared, false)), false, &decoders);
  CHECK_MSG((items == std::vector<std::string>{"X:xml version=\"1.0\" encoding=\"windows-1252\"", "S:r|1",
                                               "T:\xc3\xa9", "E:r", "$"}),
            show(items));
  CHECK(decoders == std::vector<Encoding>(5, Encoding::Utf8));
  // Ill-formed UTF-16: what comes before is read, then the error ends the input.
  for (const bool be : {false, true}) {
    const std::string error = be ? "ERR:cannot decode input using UTF-16BE" : "ERR:cannot decode input using UTF-16LE";
    const std::string head = unit_bytes(0xFEFF, be) + utf16_of("<r><a>x</a>", be);
    const std::vector<std::string> before = {"S:r|1", "S:a|1", "T:x", "E:a"};
    const struct {
      std::string tail;
      const char* what;
    } cases[] = {
        {unit_bytes(0xD800, be) + utf16_of("<b/></r>", be), "a high surrogate before a non-surrogate"},
        {unit_bytes(0xDBFF, be) + unit_bytes(0xD800, be) + unit_bytes(0xDC00, be), "two high surrogates"},
        {unit_bytes(0xDC00, be) + utf16_of("</r>", be), "a low surrogate alone"},
        {utf16_of("</r>", be) + unit_bytes(0xD83D, be), "a high surrogate at the end"},
        {utf16_of("</r>", be) + "x", "an odd final byte"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> expected = before;
      if (c.tail.size() % 2 == 1 || c.tail.substr(c.tail.size() - 2) == unit_bytes(0xD83D, be)) {
        expected.push_back("E:r");  // the error is met only at the end
      }
      expected.push_back(error);
      expected.push_back("$");
      expect_items(head + c.tail, expected, std::string(c.what) + (be ? " (BE)" : " (LE)"));
      expect_count(head + c.tail, error, std::string("count with ") + c.what);
    }
    // Text and tags that end before the error are delivered by every way of reading.
    expect_items(head + utf16_of("<b>hi</b", be) + "x", {"S:r|1", "S:a|1", "T:x", "E:a", "S:b|1", "T:hi", error, "$"},
                 std::string("an odd byte ending an end tag") + (be ? " (BE)" : " (LE)"));
  }
}

// ---------------------------------------------------------------------------------------------
// Content decoding and references.

std::string text_of(std::string_view piece, Encoding decoder = Encoding::Utf8) {
  std::string out = "<";
  XmlStreamError error;
  if (!decode_text(piece, decoder, out, error)) {
    CHECK_MSG(out == "<", "decode_text leaves `out` alone on failure: " + std::string(piece));
    CHECK(error.variant() == XmlStreamError::Variant::Xml);
    return "ERR:" + error.text();
  }
  return out.substr(1);
}

void test_references() {
  const std::string bad_ref = "ERR:invalid character reference: ";
  const struct {
    const char* piece;
    std::string expected;
  } cases[] = {
      {"plain \xc3\xa9 ; text", "plain \xc3\xa9 ; text"},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"a&amp;lt;b", "a&lt;b"},  // resolved once
      {"&#65;&#x41;&#x0041;&#97;", "AAAa"},
      {"&#233;&#xE9;&#x1F600;&#x10FFFF;", "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"a &foo; b", "ERR:at 3..6: unrecognized entity `foo`"},
      {"&LT;", "ERR:at 1..3: unrecognized entity `LT`"},
      {"&;", "ERR:at 1..1: unrecognized entity ``"},
      {"&e;", "ERR:at 1..2: unrecognized entity `e`"},  // declared entities are never read
      {"a & b ; c", "ERR:at 3..6: unrecognized entity ` b `"},
      {"x & y", "ERR:Error while escaping character at range 2..5: Cannot find ';' after '&'"},
      {"&a&b;", "ERR:Error while escaping character at range 0..5: Cannot find ';' after '&'"},
      {"ok &amp; then &", "ERR:Error while escaping character at range 14..15: Cannot find ';' after '&'"},
      {"&#X41;", bad_ref + "invalid digit found in string"},
      {"&#1a;", bad_ref + "invalid digit found in string"},
      {"&#xg;", bad_ref + "invalid digit found in string"},
      {"&#x 41;", bad_ref + "invalid digit found in string"},
      {"&#;", bad_ref + "cannot parse integer from empty string"},
      {"&#x;", bad_ref + "cannot parse integer from empty string"},
      {"&#-1;", bad_ref + "unexpected number sign"},
      {"&#+65;", bad_ref + "unexpected number sign"},
      {"&#x-41;", bad_ref + "unexpected number sign"},
      {"&#0;", bad_ref + "0x0 character is not permitted in XML"},
      {"&#x0000;", bad_ref + "0x0 character is not permitted in XML"},
      {"&#xD800;", bad_ref + "`55296` is not a valid codepoint"},
      {"&#57343;", bad_ref + "`57343` is not a valid codepoint"},
      {"&#x110000;", bad_ref + "`1114112` is not a valid codepoint"},
      {"&#4294967295;", bad_ref + "`4294967295` is not a valid codepoint"},
      {"&#xFFFFFFFF;", bad_ref + "`4294967295` is not a valid codepoint"},
      {"&#4294967296;", bad_ref + "number too large to fit in target type"},
      {"&#x100000000;", bad_ref + "number too large to fit in target type"},
      {"&#99999999999x;", bad_ref + "number too large to fit in target type"},  // found before the 'x'
      {"\xff", "ERR:cannot decode input using UTF-8"},
      {"&amp;\xed\xa0\x80", "ERR:cannot decode input using UTF-8"},  // checked before any reference
  };
  for (const auto& c : cases) CHECK_MSG(text_of(c.piece) == c.expected, std::string(c.piece) + " -> " + text_of(c.piece));

  // Offsets count bytes of the decoded text: the windows-1252 byte E9 becomes two.
  CHECK_EQ(text_of("\xe9 &foo;", Encoding::Windows1252), std::string("ERR:at 4..7: unrecognized entity `foo`"));
  CHECK_EQ(text_of("\xe9&lt;\x80", Encoding::Windows1252), std::string("\xc3\xa9<\xe2\x82\xac"));
  CHECK_EQ(text_of(bytes("a\0&\0l\0t\0;\0", 10), Encoding::Utf16Le), std::string("a<"));
  CHECK_EQ(text_of(bytes("\0a\0&", 4), Encoding::Utf16Be), std::string("ERR:Error while escaping character at range 1..2: "
                                                                        "Cannot find ';' after '&'"));
  CHECK_EQ(text_of("a\0", Encoding::Utf16Le), std::string("ERR:cannot decode input using UTF-16LE"));

  // CDATA is decoded, never resolved.
  std::string out = "<";
  XmlStreamError error;
  CHECK(decode_cdata("&amp; &foo; &", Encoding::Utf8, out, error) && out == "<&amp; &foo; &");
  out = "<";
  CHECK(decode_cdata("\xe9", Encoding::Windows1252, out, error) && out == "<\xc3\xa9");
  out = "<";
  CHECK(!decode_cdata("ok\xc0\xaf", Encoding::Utf8, out, error) && out == "<");
  CHECK_EQ(error.text(), std::string("cannot decode input using UTF-8"));
}

// ---------------------------------------------------------------------------------------------
// Record counting.

void test_counting() {
  const struct {
    std::string doc;
    std::string count;
  } cases[] = {
      {"<r><a>1</a><b/><c><d/></c></r>", "3"},
      {"<r></r>", "0"},
      {"<r/>", "0"},
      {"", "0"},
      {"<r><a>" + [] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "<g>x</g>";
         return s;
       }() + "</a></r>", "1"},
      {"<r>t<!--c--><![CDATA[x]]><?p?>u<a/></r>", "1"},
      {"<r><a/><b/></r><s><c/></s><t/>", "3"},  // several top-level elements
      {"<r><a></a><b></b><c>", "2"},               // cut off: no error, the open one not counted
      {"<r><a></a><b>te", "1"},
      {"<r><a>&foo; \xff &#0;</a><b/></r>", "2"},  // text is never decoded
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r ANY>]>\n<r>\n <a x='>'/>\n <b y=\"</b>\"></b>\n</r>\n", "2"},
      {"<r><a></b></r>", "ERR:ill-formed document: expected `</a>`, but `</b>` was found"},
      {"<r><a/></r></r>", "ERR:ill-formed document: close tag `</r>` does not match any open tag"},
      {"<r><a/><!-- x", "ERR:syntax error: comment not closed: `-->` not found before end of input"},
  };
  for (const auto& c : cases) expect_count(c.doc, c.count, "count of " + c.doc);
  // Depth two is reached through tags spanning the buffer end as well.
  const std::string filler(8180, ' ');
  expect_count("<r>" + filler + "<a><b/></a><c k='" + std::string(30, 'v') + "'/></r>", "2", "counting across fills");
}

// Counting by name: count_named_closings against the events of read_event, through both scans.

// Whether the raw name is `local` or ends in ':' and `local`.
bool named(std::string_view raw, std::string_view local) {
  return raw == local || (raw.size() > local.size() && raw.substr(raw.size() - local.size()) == local &&
                          raw[raw.size() - local.size() - 1] == ':');
}

std::string reference_named_count(const std::string& path, std::string_view local) {
  XmlStreamError error;
  XmlReaderPtr reader = open_xml_reader(path, error);
  std::string buffer;
  XmlEvent event;
  std::uint64_t depth = 0, record_depth = 0, n = 0;
  for (;;) {
    buffer.clear();
    if (!read_event(*reader, buffer, event, error)) return "ERR:" + error.text();
    const std::string_view name = std::string_view(buffer).substr(0, std::min(event.name_len, buffer.size()));
    if (event.kind == XmlEventKind::StartTag) {
      ++depth;
      if (record_depth == 0 && named(name, local)) record_depth = depth;
    } else if (event.kind == XmlEventKind::EmptyTag) {
      n += record_depth == 0 && named(name, local);
    } else if (event.kind == XmlEventKind::EndTag) {
      if (depth-- == record_depth) {
        ++n;
        record_depth = 0;
      }
    } else if (event.kind == XmlEventKind::EndOfInput) {
      return std::to_string(n);
    }
  }
}

// The count, or "ERR:" and the error; `inside`: whether a record was open at the end.
std::string named_count_of(const std::string& path, std::string_view local, bool portable, bool* inside = nullptr) {
  XmlStreamError error;
  XmlReaderPtr reader = open_xml_reader(path, error);
  if (portable) use_portable_scan(*reader);
  std::uint64_t count = 12345;
  bool open = false;
  if (!count_named_closings(*reader, local, count, open, error)) {
    CHECK_MSG(count == 12345, "a failed count leaves the count alone");
    return "ERR:" + error.text();
  }
  if (inside != nullptr) *inside = open;
  return std::to_string(count);
}

void expect_named_count(std::string_view doc, std::string_view local, const std::string& expected,
                        const std::string& label) {
  const std::string path = temp().write(doc);
  const std::string reference = reference_named_count(path, local);
  if (!expected.empty()) CHECK_MSG(reference == expected, label + ": reference " + reference);
  CHECK_MSG(named_count_of(path, local, false) == reference, label + ": count " + named_count_of(path, local, false));
  CHECK_MSG(named_count_of(path, local, true) == reference, label + ": portable " + named_count_of(path, local, true));
}

void test_named_counting() {
  const struct {
    std::string doc;
    std::string local;
    std::string count;
  } cases[] = {
      {"<r><a>1</a><b/><c><a/></c></r>", "a", "2"},
      {"<r><g><m><m/></m></g><m/><x><p:m a='1'/></x><mm/><m:x/></r>", "m", "3"},  // outermost only
      {"<m/>", "m", "1"},
      {"<r><m>", "m", "0"},                                   // cut off
      {"<r><!-- <m/> --><![CDATA[<m/>]]><m\n/><m\tk='>'/></r>", "m", "2"},
      {"<r><m></x></r>", "m", "ERR:ill-formed document: expected `</m>`, but `</x>` was found"},
  };
  for (const auto& c : cases) expect_named_count(c.doc, c.local, c.count, "named count of " + c.doc);
  for (const bool cut : {false, true}) {
    bool inside = !cut;
    named_count_of(temp().write(cut ? "<r><m><a>1</a>" : "<r><m><a>1</a></m>"), "m", false, &inside);
    CHECK_MSG(inside == cut, "a record open at the end of input is told");
  }
  const std::string filler(8180, ' ');
  expect_named_count("<r>" + filler + "<p:m><m/></p:m><m k='" + std::string(30, 'v') + "'/></r>", "m", "2",
                     "named count across fills");
  for (unsigned seed = 1; seed <= 6; ++seed) {
    Generator gen(seed);
    const Generated g = gen.make(30000);
    for (const char* local : {"a", "item", "rec", "product", "title"}) {
      expect_named_count(g.doc, local, "", "generated document " + std::to_string(seed) + " by " + local);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The structural scan: both forms give the same masks, which mark the right bytes.

void test_structural_scan() {
  const StructuralKernels& best = best_structural_kernels();
  const StructuralKernels& portable = portable_structural_kernels();
  auto a = std::make_unique<ScanBuffer>();
  auto b = std::make_unique<ScanBuffer>();

  const std::string sample = "<a b='x'>\t\"\r\n<";
  std::memcpy(a->bytes, sample.data(), sample.size());
  portable.scan(*a, sample.size());
  CHECK_EQ(a->lt[0], (1ULL << 0) | (1ULL << 13));
  CHECK_EQ(a->gt[0], 1ULL << 8);
  CHECK_EQ(a->quote[0], (1ULL << 5) | (1ULL << 7) | (1ULL << 10));
  CHECK_EQ(a->dquote[0], 1ULL << 10);
  CHECK_EQ(a->space[0], (1ULL << 2) | (1ULL << 9) | (1ULL << 11) | (1ULL << 12));
  CHECK_EQ(a->lt[1], 0ULL);
  CHECK(a->bytes[sample.size()] == '!');

  std::mt19937 rng(7);
  const char alphabet[] = "<>\"' \t\r\nab&;/!?-][\x00\x80\xff\x0b\x0c";
  for (std::size_t len : {0, 1, 31, 32, 63, 64, 65, 127, 128, 1000, 8191, 8192}) {
    for (int round = 0; round < 4; ++round) {
      // Stale content past the end must not show through.
      std::memset(a->bytes, '<', sizeof a->bytes);
      std::memset(b->bytes, '"', sizeof b->bytes);
      for (std::size_t i = 0; i < len; ++i) a->bytes[i] = b->bytes[i] = alphabet[rng() % (sizeof alphabet - 1)];
      best.scan(*a, len);
      portable.scan(*b, len);
      const std::size_t words = (len + 63) / 64 + 2;
      bool same = true;
      for (std::size_t w = 0; w < words; ++w) {
        same = same && a->lt[w] == b->lt[w] && a->gt[w] == b->gt[w] && a->quote[w] == b->quote[w] &&
               a->dquote[w] == b->dquote[w] &&
               a->space[w] == b->space[w];
      }
      CHECK_MSG(same, "scans differ at length " + std::to_string(len));
      bool exact = true;
      for (std::size_t i = 0; i < words * 64; ++i) {
        const unsigned char c = i < len ? b->bytes[i] : 0;
        const auto bit = [&](const std::uint64_t* m) { return (m[i / 64] >> (i % 64)) & 1; };
        exact = exact && bit(b->lt) == (c == '<') && bit(b->gt) == (c == '>') &&
                bit(b->quote) == (c == '"' || c == '\'') && bit(b->dquote) == (c == '"') &&
                bit(b->space) == (c == ' ' || c == '\t' || c == '\n' || c == '\r');
      }
      CHECK_MSG(exact, "masks wrong at length " + std::to_string(len));
    }
  }
}

}  // namespace

int main() {
  test_events();
  test_errors();
  test_truncated_prefixes();
  test_open_and_read_errors();
  test_interruption();
  test_boundaries();
  test_generated_documents();
  test_encoding_recognition();
  test_utf16_documents();
  test_references();
  test_counting();
  test_named_counting();
  test_structural_scan();
  return kktest::finish();
}
