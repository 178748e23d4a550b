// read_batch end to end on arbitrary documents with small batch sizes, against a reference
// event loop written here from the iterator's event table (read_event, a plain element tree
// and the recursive reference flattening). Call by call the status, the error text, the rows
// and the taken batch must agree, including the going-on after errors. The first byte picks
// batch_rows (0 to 6, or the largest value) and the structural scan, the second white space
// in front of the document.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_common.hpp"
#include "reference_utf8.hpp"
#include "reference_flatten.hpp"
#include "records/record_reader.hpp"
#include "xml/references.hpp"

using namespace kestrabel::xml;
using namespace kestrabel::records;

namespace {

using kktest::Recipe;

// Decodes before looking for the colon, and cuts after the last one: "p:q:a" gives "a", "p:" gives
// an empty name, and a name without a colon comes back whole.
std::string reference_local_name(std::string_view raw) {
  std::string text = kktest::reference_utf8_lossy(raw);
  const std::size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

// Starts out as a failure with no rows, so a failing call needs to fill in only the error text,
// and both sides compare equal on everything else.
struct Outcome {
  BatchStatus status = BatchStatus::Failed;
  std::string error;
  std::uint64_t rows = 0;
  std::vector<std::string> columns;
  std::vector<std::vector<kktest::Value>> cells;
  bool operator==(const Outcome&) const = default;
};

// Holds one Recipe per open element below the root, so stack_ has depth_ - 1 entries once the root
// is open. For <r><a><b/></a></r>, r only raises the depth, a is pushed, b becomes a's child, and
// </a> flattens a into a row. Depth and stack outlive a call, so next() goes on inside a half-read
// record after an error.
class ReferenceIterator {
 public:
  ReferenceIterator(const std::string& path, std::uint64_t batch_rows) : batch_rows_(batch_rows) {
    XmlStreamError error;
    reader_ = open_xml_reader(path, error);
    FUZZ_CHECK(reader_ != nullptr, "open failed");
  }

  // The batch is local to the call: when an event or a text fails, the records already finished in
  // this call go with it, and only unfinished elements are carried over.
  Outcome next() {
    kktest::ReferenceBatch batch;
    const std::uint64_t limit = batch_rows_ == 0 ? 1 : batch_rows_;
    for (;;) {
      std::string buffer;
      XmlEvent event;
      XmlStreamError error;
      if (!read_event(*reader_, buffer, event, error)) return failed(error);
      // The depth before the event decides its role: 0 is outside the root, 1 between records, 2
      // directly inside a record, more inside a nested element.
      const std::uint64_t d = depth_;
      bool finished_record = false;
      switch (event.kind) {
        case XmlEventKind::StartTag:
          depth_ = d + 1;
          if (d + 1 >= 2) stack_.push_back(Recipe{reference_local_name(std::string_view(buffer).substr(0, event.name_len)), {}, {}});
          break;
        case XmlEventKind::EmptyTag: {
          Recipe node{reference_local_name(std::string_view(buffer).substr(0, event.name_len)), {}, {}};
          // An empty tag right under the root is a whole record and never reaches the stack. At
          // depth 0 it is the root itself and gives no row.
          if (d == 1) {
            batch.push(kktest::reference_flatten(node));
            finished_record = true;
          } else if (d >= 2 && !stack_.empty()) {
            stack_.back().children.push_back(std::move(node));
          }
          break;
        }
        case XmlEventKind::EndTag:
          FUZZ_CHECK(d >= 1, "an end tag at depth 0");
          depth_ = d - 1;
          if (d == 2 && !stack_.empty()) {
            batch.push(kktest::reference_flatten(stack_.back()));
            stack_.pop_back();
            finished_record = true;
          } else if (d > 2 && !stack_.empty()) {
            // Moved out before the pop, which destroys the entry. The parent is then on top and
            // gets its children in document order.
            Recipe top = std::move(stack_.back());
            stack_.pop_back();
            if (!stack_.empty()) stack_.back().children.push_back(std::move(top));
          }
          break;
        case XmlEventKind::Text:
        case XmlEventKind::CData:
          // Text outside records is not decoded at all, so bytes there that do not decode cause no
          // error from this step.
          if (!stack_.empty()) {
            std::string& text = stack_.back().text;
            const bool ok = event.kind == XmlEventKind::Text ? decode_text(buffer, event.decoder, text, error)
                                                             : decode_cdata(buffer, event.decoder, text, error);
            if (!ok) return failed(error);
          }
          break;
        case XmlEventKind::EndOfInput:
          return done(BatchStatus::EndOfInput, batch);
        default:
          break;
      }
      // Tested only when a record has just ended, so a full batch stops right after its last
      // record. If that was the document's last one, the end is reported by a later call with no
      // rows.
      if (finished_record && batch.rows >= limit) return done(BatchStatus::Complete, batch);
    }
  }

  std::uint64_t depth() const { return depth_; }

 private:
  static Outcome failed(const XmlStreamError& error) {
    Outcome o;
    o.error = error.text();
    return o;
  }
  static Outcome done(BatchStatus status, kktest::ReferenceBatch& batch) {
    Outcome o;
    o.status = status;
    o.rows = batch.rows;
    o.columns = std::move(batch.columns);
    o.cells = std::move(batch.cells);
    return o;
  }

  XmlReaderPtr reader_;
  std::uint64_t batch_rows_;
  std::uint64_t depth_ = 0;
  std::vector<Recipe> stack_;
};

// Turns one read_batch call into the form the reference returns. An empty batch is not taken, so
// it compares as having no columns.
Outcome call(RecordReader& inner) {
  XmlStreamError error;
  Outcome o;
  o.status = inner.read_batch(error);
  if (o.status == BatchStatus::Failed) {
    o.error = error.text();
    FUZZ_CHECK(!o.error.empty(), "a failure without text");
    return o;
  }
  o.rows = inner.batch().rows();
  if (o.rows > 0) {
    TakenBatch taken = inner.take_batch();
    for (StringColumn& column : taken.columns) {
      FUZZ_CHECK(column.length() == o.rows, "batch is not rectangular");
      o.columns.push_back(column.name());
      std::vector<kktest::Value>& cells = o.cells.emplace_back();
      for (std::uint64_t r = 0; r < column.length(); ++r) {
        cells.push_back(column.present(r) ? kktest::Value(std::string(column.value(r))) : std::nullopt);
      }
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static kkfuzz::MemFile file;
  const std::uint8_t selector = data[0];
  // A selector of 11 gives batches of 3 and, through bit 3, the portable scan. The largest value
  // means no batch fills up, so all rows come with the end or are lost to an error.
  const std::uint64_t batch_rows = (selector & 7) == 7 ? std::numeric_limits<std::uint64_t>::max() : (selector & 7);
  // As for the tokenizer: white space in front moves the document across a buffer refill.
  std::string doc;
  // 255 gives 8192 spaces, so the document starts exactly at the refill boundary; each step down
  // starts it 4 bytes earlier, to 7684 at 128. Lower values add nothing.
  if (data[1] >= 128) doc.assign(8192 - 4 * static_cast<std::size_t>(255 - data[1]), ' ');
  doc.append(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string& path = file.write(doc);

  XmlStreamError error;
  std::unique_ptr<RecordReader> opened = RecordReader::open(path, batch_rows, {}, error);
  FUZZ_CHECK(opened != nullptr, "open failed");
  RecordReader& inner = *opened;
  limit_reads(inner.xml_reader(), 8192);  // so that documents of a few KiB cross refills
  if (selector & 8) use_portable_scan(inner.xml_reader());

  // Left at its default read size and scan, so a difference caused by the settings made on the
  // other reader shows up too.
  ReferenceIterator reference(path, batch_rows);
  for (std::size_t calls = 0;; ++calls) {
    // Calls go on after failures, so a reader that repeats an error without moving forward would
    // loop forever; this bound turns that into a finding.
    FUZZ_CHECK(calls <= doc.size() + 4, "read_batch does not reach the end");
    const Outcome got = call(inner);
    const Outcome want = reference.next();
    FUZZ_CHECK(got.status == want.status, "call %zu: status %d, expected %d (%s / %s)", calls,
               static_cast<int>(got.status), static_cast<int>(want.status), got.error.c_str(), want.error.c_str());
    FUZZ_CHECK(got.error == want.error, "call %zu: error '%s', expected '%s'", calls, got.error.c_str(), want.error.c_str());
    FUZZ_CHECK(got.rows == want.rows, "call %zu: %llu rows, expected %llu", calls,
               static_cast<unsigned long long>(got.rows), static_cast<unsigned long long>(want.rows));
    FUZZ_CHECK(got.columns == want.columns, "call %zu: columns differ", calls);
    FUZZ_CHECK(got.cells == want.cells, "call %zu: cells differ", calls);
    FUZZ_CHECK(inner.depth() == reference.depth(), "call %zu: depth differs", calls);
    if (got.status == BatchStatus::Complete) {
      FUZZ_CHECK(got.rows == (batch_rows == 0 ? 1 : batch_rows), "a complete batch of the wrong size");
      FUZZ_CHECK(inner.open_elements() == 0 && inner.depth() == 1, "a complete batch not between records");
    }
    // The last, partly filled batch also carries the end status, so the end counts as reached only
    // when a call brings no rows.
    if (got.status == BatchStatus::EndOfInput && got.rows == 0) break;
  }
  // the end stays the end
  const Outcome after = call(inner);
  FUZZ_CHECK(after.status == BatchStatus::EndOfInput && after.rows == 0, "records after the end");
  return 0;
}
