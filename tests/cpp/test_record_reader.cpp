// The record-reading loop behind the batch iterator, driven over small documents on disk.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "records/record_reader.hpp"

using namespace kestrabel::xml;
using namespace kestrabel::records;

namespace {

using Value = std::optional<std::string>;

// A document written to a temporary file, removed again at the end of the scope.
class TempDocument {
 public:
  explicit TempDocument(const std::string& content) {
    static int serial = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("kk_record_reader_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".xml"))
                .string();
    std::ofstream out(path_, std::ios::binary);
    out << content;
  }
  ~TempDocument() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Stream {
  TempDocument document;
  std::unique_ptr<RecordReader> reader;

  Stream(const std::string& content, std::uint64_t batch_rows, ReadOptions options = {}) : document(content) {
    XmlStreamError error;
    reader = RecordReader::open(document.path(), batch_rows, std::move(options), error);
    CHECK_MSG(reader != nullptr, "opening the temporary document: " + error.text());
  }
};

// One call: its status, the error text on failure, and the handed-out columns otherwise.
struct Call {
  BatchStatus status = BatchStatus::Failed;
  std::string error;
  std::uint64_t rows = 0;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> column_values;
};

Call next(Stream& s) {
  XmlStreamError error;
  Call call;
  if (!s.reader) return call;
  call.status = s.reader->read_batch(error);
  if (call.status == BatchStatus::Failed) {
    call.error = error.text();
    return call;
  }
  call.rows = s.reader->batch().rows();
  if (call.rows > 0) {
    TakenBatch taken = s.reader->take_batch();
    for (StringColumn& column : taken.columns) {
      call.columns.push_back(column.name());
      std::vector<Value>& cells = call.column_values.emplace_back();
      for (std::uint64_t r = 0; r < column.length(); ++r) {
        cells.push_back(column.present(r) ? Value(std::string(column.value(r))) : std::nullopt);
      }
    }
  }
  if (call.status == BatchStatus::Complete) {
    CHECK_MSG(s.reader->open_elements() == 0 && s.reader->depth() == 1, "a complete batch ends between records");
  }
  return call;
}

std::string show(const Call& c) {
  std::string s = c.status == BatchStatus::Complete ? "Complete" : c.status == BatchStatus::EndOfInput ? "End" : "Failed";
  s += " rows=" + std::to_string(c.rows) + " error='" + c.error + "' [";
  for (std::size_t i = 0; i < c.columns.size(); ++i) {
    s += " " + c.columns[i] + ":";
    for (const Value& v : c.column_values[i]) s += v ? "'" + *v + "'," : "-,";
  }
  return s + " ]";
}

struct Want {
  BatchStatus status;
  std::uint64_t rows;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> column_values;
};

void expect(Stream& s, const Want& want, const char* what) {
  const Call got = next(s);
  const bool ok = got.status == want.status && got.rows == want.rows && got.error.empty() &&
                  got.columns == want.columns && got.column_values == want.column_values;
  CHECK_MSG(ok, std::string(what) + ": got " + show(got));
}

void expect_error(Stream& s, const std::string& message, const char* what) {
  const Call got = next(s);
  CHECK_MSG(got.status == BatchStatus::Failed && got.error == message, std::string(what) + ": got " + show(got));
}

constexpr auto kComplete = BatchStatus::Complete;
constexpr auto kEnd = BatchStatus::EndOfInput;
const Value absent;

void test_batch_sizes() {
  const std::string five =
      "<root>\n <r><a>1</a></r>\n <r><a>2</a></r>\n <r><b>3</b></r>\n <r><a>4</a></r>\n <r><c>5</c></r>\n</root>\n";
  {
    Stream s(five, 2);
    expect(s, {kComplete, 2, {"a"}, {{"1", "2"}}}, "five by 2, first");
    expect(s, {kComplete, 2, {"b", "a"}, {{"3", absent}, {absent, "4"}}}, "five by 2, second: own columns");
    expect(s, {kEnd, 1, {"c"}, {{"5"}}}, "five by 2, last");
    expect(s, {kEnd, 0, {}, {}}, "five by 2, after the end");
    expect(s, {kEnd, 0, {}, {}}, "five by 2, again");
  }
  {
    Stream s("<root><r><a>1</a></r><r><a>2</a></r><r><a>3</a></r><r><a>4</a></r></root>", 2);
    expect(s, {kComplete, 2, {"a"}, {{"1", "2"}}}, "four by 2, first");
    expect(s, {kComplete, 2, {"a"}, {{"3", "4"}}}, "four by 2, second");
    expect(s, {kEnd, 0, {}, {}}, "four by 2, third reads only the end");
  }
  for (std::uint64_t rows : {std::uint64_t{0}, std::uint64_t{1}}) {
    Stream s("<root><r><a>1</a></r><r><a>2</a></r></root>", rows);
    expect(s, {kComplete, 1, {"a"}, {{"1"}}}, "one per batch, first");
    expect(s, {kComplete, 1, {"a"}, {{"2"}}}, "one per batch, second");
    expect(s, {kEnd, 0, {}, {}}, "one per batch, end");
  }
  {
    Stream s(five, UINT64_MAX);
    const Call all = next(s);
    CHECK_MSG(all.status == kEnd && all.rows == 5, show(all));
  }
}

void test_document_shapes() {
  const std::vector<std::pair<std::string, const char*>> no_records = {
      {"", "empty file"},
      {"<?xml version=\"1.0\"?><!-- nothing -->", "no element"},
      {"<root></root>", "root without children"},
      {"<root/>", "root as empty-element tag"},
      {"<root>only text &amp; more</root>", "root with text"},
  };
  for (const auto& [doc, what] : no_records) {
    Stream s(doc, 10);
    expect(s, {kEnd, 0, {}, {}}, what);
  }
  {
    // Records as empty-element tags, or with only text, are rows without fields.
    Stream s("<root><r/><r>just text</r><r x='1'><a/></r></root>", 10);
    expect(s, {kEnd, 3, {"a"}, {{absent, absent, absent}}}, "rows without fields");
  }
  {
    Stream s("<root><r/><r/></root>", 10);
    expect(s, {kEnd, 2, {}, {}}, "only rows without fields");
  }
  {
    // Two top-level elements: the children of both are records; empty top-level elements
    // between them are not.
    Stream s("<a><r><x>1</x></r></a><e/><b><r><x>2</x></r></b>", 10);
    expect(s, {kEnd, 2, {"x"}, {{"1", "2"}}}, "two top-level elements");
  }
  {
    // An unclosed root yields its complete records; a record cut off by the end is dropped.
    Stream s("<root><r><a>1</a></r><r><a>2</a><b>", 10);
    expect(s, {kEnd, 1, {"a"}, {{"1"}}}, "cut off");
    expect(s, {kEnd, 0, {}, {}}, "cut off, after the end");
  }
}

void test_text_pieces() {
  // Pieces are decoded and joined; CDATA is not resolved; comments and instructions vanish.
  Stream s(
      "<root><r>"
      "<a>1<!-- c -->2</a>"
      "<b><![CDATA[x&y]]></b>"
      "<c> &lt;&#65;&#x42;&gt; </c>"
      "<d>p<?pi stuff?>q<![CDATA[ r]]></d>"
      "<e>\r\n two\r\n lines \r\n</e>"
      "<f><!-- only a comment --></f>"
      "<g>\xC2\xA0\xE3\x80\x80</g>"
      "</r></root>",
      10);
  expect(s,
         {kEnd, 1, {"a", "b", "c", "d", "e", "f", "g"},
          {{"12"}, {"x&y"}, {"<AB>"}, {"pq r"}, {"two\r\n lines"}, {absent}, {absent}}},
         "text pieces");
  // White space between two tags is no value's, but between other markup it joins pieces.
  Stream blanks("<root>\n <r>\n  <a> </a>\n  <b>x<!-- c --> <!-- c -->y</b> <c> <![CDATA[z]]> </c>\n </r>\n</root>", 10);
  expect(blanks, {kEnd, 1, {"a", "b", "c"}, {{absent}, {"x y"}, {"z"}}}, "white space between pieces");
}

// The worked example of flattening, as a document: attributes and namespace declarations
// never produce fields.
void test_worked_example_document() {
  Stream s(
      "<items xmlns:p=\"urn:p\">\n"
      "  <item id=\"7\" xmlns:q=\"urn:q\">\n"
      "    <code> A-1 </code>\n"
      "    <p:code>B-2</p:code>\n"
      "    <owner><name>Ann</name><code>C-3</code></owner>\n"
      "    <maker><name>Bo</name></maker>\n"
      "    <tag>x</tag><tag>y</tag><tag>z</tag>\n"
      "    <note/>\n"
      "    <size>10<unit>cm</unit></size>\n"
      "  </item>\n"
      "</items>\n",
      10);
  expect(s,
         {kEnd, 1,
          {"code", "item_code", "name", "owner_code", "maker_name", "tag", "item_tag", "note", "unit"},
          {{"A-1"}, {"B-2"}, {"Ann"}, {"C-3"}, {"Bo"}, {"x"}, {"z"}, {absent}, {"cm"}}},
         "worked example");
}

// Short values take a word-wise path that looks at each byte once or twice: a reference, a
// non-ASCII character or a byte that does not decode must be seen at every place in them.
void test_every_place_in_short_values() {
  struct Mark {
    const char* raw;      // what stands in the document
    const char* decoded;  // what it becomes in the value; null: the document fails to decode
  };
  const Mark marks[] = {{"&amp;", "&"}, {"&#x41;", "A"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", nullptr}};
  for (const Mark& mark : marks) {
    for (std::size_t n = 1; n <= 17; ++n) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::string before(k, 'x');
        const std::string after(n - k - 1, 'y');
        Stream s("<root><r><v>" + before + mark.raw + after + "</v></r></root>", 10);
        const std::string what = std::string("mark ") + std::to_string(&mark - marks) + " at " + std::to_string(k) +
                                 " of " + std::to_string(n);
        if (mark.decoded == nullptr) {
          expect_error(s, "cannot decode input using UTF-8", what.c_str());
        } else {
          expect(s, {kEnd, 1, {"v"}, {{before + mark.decoded + after}}}, what.c_str());
        }
      }
    }
  }
}

void test_text_outside_records() {
  // Bad references and undecodable bytes between records are never decoded.
  Stream s("<root>&bogus; \xFF x & y<![CDATA[\xFF]]><r><a>1</a></r>&#0;</root>", 10);
  expect(s, {kEnd, 1, {"a"}, {{"1"}}}, "text in root ignored");
  // The same inside a record fails, even in the record's own text that flattening drops.
  Stream inside("<root><r>&bogus;<a>1</a></r></root>", 10);
  expect_error(inside, "at 1..6: unrecognized entity `bogus`", "reference in the record's own text");
}

void test_errors_and_recovery() {
  {
    // A failed piece is left out; the record goes on in the next call, the batch is lost.
    Stream s("<root><r><a>0</a></r><r><a>x</a><b>&bad;</b><c>3</c></r><r><a>4</a></r></root>", 10);
    expect_error(s, "at 1..4: unrecognized entity `bad`", "reference error");
    expect(s, {kEnd, 2, {"a", "b", "c"}, {{"x", "4"}, {absent, absent}, {"3", absent}}}, "after a reference error");
    expect(s, {kEnd, 0, {}, {}}, "after a reference error, end");
  }
  {
    Stream s("<root><r><a>ok</a><b>bad \xFF byte</b></r></root>", 10);
    expect_error(s, "cannot decode input using UTF-8", "decoding error");
    expect(s, {kEnd, 1, {"a", "b"}, {{"ok"}, {absent}}}, "after a decoding error");
  }
  {
    Stream s("<root><r><a>1</a></r><r><a><![CDATA[\xC3]]></a></r></root>", 10);
    expect_error(s, "cannot decode input using UTF-8", "CDATA decoding error");
  }
  {
    // A mismatched end tag in the third record: the first two are lost with the failed call.
    // The reader counts <a> as closed, the loop does not, so the rest is read one level deeper:
    // </r> closes a, the fourth <r> becomes an element inside the third, and </root> ends it.
    Stream s("<root><r><a>1</a></r><r><a>2</a></r><r><a>3</b></r><r><a>4</a></r></root>", 10);
    expect_error(s, "ill-formed document: expected `</a>`, but `</b>` was found", "mismatched end tag");
    expect(s, {kEnd, 1, {"a", "r_a"}, {{"3"}, {"4"}}}, "after a mismatched end tag");
    expect(s, {kEnd, 0, {}, {}}, "after a mismatched end tag, end");
  }
  {
    // After a syntax error the reader reports only the end of input.
    Stream s("<root><r><a>1</a></r><!-- not closed", 10);
    expect_error(s, "syntax error: comment not closed: `-->` not found before end of input", "syntax error");
    expect(s, {kEnd, 0, {}, {}}, "after a syntax error");
  }
}

void test_names_and_encodings() {
  // Element names are lossy UTF-8 whatever the document's encoding; text uses the decoder.
  Stream s("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><r><n\xE9>caf\xE9</n\xE9><x:k>1</x:k></r></root>", 10);
  expect(s, {kEnd, 1, {"n\xEF\xBF\xBD", "k"}, {{"caf\xC3\xA9"}, {"1"}}}, "ISO-8859-1 document");
}

void test_deep_record() {
  // A record nested 300000 levels deep is built, flattened and freed without deep recursion.
  constexpr int kLevels = 300000;
  std::string doc = "<root><r>";
  for (int i = 0; i < kLevels; ++i) doc += "<e>";
  doc += "<v> deep </v>";
  for (int i = 0; i < kLevels; ++i) doc += "</e>";
  doc += "</r><r><v>next</v></r>";
  for (int i = 0; i < kLevels; ++i) doc += "<e>";  // a deep record cut off by the end
  {
    Stream s(doc, 1);
    expect(s, {kComplete, 1, {"v"}, {{"deep"}}}, "deep record");
    expect(s, {kComplete, 1, {"v"}, {{"next"}}}, "after the deep record");
    expect(s, {kEnd, 0, {}, {}}, "deep record cut off");
    CHECK_EQ(s.reader->depth(), std::uint64_t{kLevels + 1});
    CHECK_EQ(s.reader->open_elements(), std::size_t{kLevels});
  }  // the open stack of the cut-off record is freed here
}

}  // namespace

// A value's text may be held where the reader read it until its element ends: every value must
// come out the same whichever read sizes cut the document, in both loops of the reader.
void test_text_across_reads() {
  const std::string long_value(300, 'v');
  std::string doc = "<root>";
  for (int i = 0; i < 6; ++i) {
    doc += "<r n='" + std::to_string(i) + "'><a>1<!-- c -->2</a><b>text<![CDATA[ c]]></b><c><![CDATA[x]]>tail</c>"
           "<d>  spaced value  </d><e>\xC3\xA9&amp;x</e><f>dropped<g>v</g></f><h>" + long_value + "</h>"
           "<i>\xE6\x9D\xB1\xE4\xBA\xAC</i></r>\n";
  }
  doc += "</root>";
  for (const bool attributes : {false, true}) {
    std::vector<std::string> whole;
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                    std::size_t{7}, std::size_t{13}, std::size_t{31}, std::size_t{64}}) {
      ReadOptions options;
      options.attributes = attributes;
      Stream s(doc, 2, options);
      if (limit != 0) limit_reads(s.reader->xml_reader(), limit);
      std::vector<std::string> calls;
      for (int k = 0; k < 10; ++k) {
        const Call call = next(s);
        calls.push_back(show(call));
        if (call.status != BatchStatus::Complete) break;
      }
      if (limit == 0) {
        whole = calls;
        CHECK_MSG(calls.size() == 4 && calls[0].find("h:'" + long_value + "'") != std::string::npos,
                  "the document read whole: " + calls[0]);
      } else {
        CHECK_MSG(calls == whole, "reads of " + std::to_string(limit) + " bytes: " + calls[0]);
      }
    }
  }
}

int main() {
  test_batch_sizes();
  test_document_shapes();
  test_text_pieces();
  test_text_across_reads();
  test_every_place_in_short_values();
  test_worked_example_document();
  test_text_outside_records();
  test_errors_and_recovery();
  test_names_and_encodings();
  test_deep_record();
  return kktest::finish();
}
