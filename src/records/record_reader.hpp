// One reading of an XML file into batches of records: the open reader, the part of the file it
// reads, the record builder and its batch, and one event loop whose option-dependent steps are
// chosen once, when the reader is made. Plain C++, run without the interpreter lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "records/part_handover.hpp"
#include "records/record_builder.hpp"
#include "records/record_path.hpp"
#include "xml/attribute_scan.hpp"
#include "xml/reading_state.hpp"
#include "xml/xml_error.hpp"
#include "xml/xml_events.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::records {

// The XML layer's vocabulary, which this layer reads.
using xml::AttributeReader;
using xml::Encoding;
using xml::ReadingState;
using xml::XmlEventKind;
using xml::XmlEventView;
using xml::XmlReader;
using xml::XmlReaderPtr;
using xml::XmlStreamError;

// What a reader of the kestrabel package may ask beyond the fixed rules; all off by default, and
// then a RecordReader reads exactly as the fixed rules say.
struct ReadOptions {
  RecordPath record;        // the records are the outermost elements this path chooses
  bool attributes = false;  // attributes become fields
  // The part [start, end) of the file: the records whose start tag begins in it, the last one
  // read to its end past `end`. Past offset 0 reading begins at the first start tag at or after
  // `start` with the records' local name (`record`'s last, or that of the document's first record), in
  // `state` if given, else in the state the reader is in at the document's first record.
  std::uint64_t start = 0;
  std::uint64_t end = UINT64_MAX;
  std::optional<ReadingState> state;
  // Every column with 64-bit offsets (Arrow large_string), for consumers that want them so.
  bool large_offsets = false;
  // Set: every batch has exactly these columns, in this order.
  std::optional<std::vector<std::string>> columns;
  // A record in which an error occurs (a value that does not decode, a reference that does not
  // resolve, a malformed attribute, ill-formed markup, a limit passed) is left out, and only it;
  // its error is kept (bad_records) and reading goes on.
  bool skip_bad_records = false;
  // The record element's own text becomes its first field (RecordBuilder::set_record_text).
  bool record_text = false;
  // The texts the rules drop are counted (RecordReader::lost).
  bool count_losses = false;
  // The input holds only the file's bytes from `start` on (a piece fetched apart), read in
  // `state`, which is then required: nothing before `start` is sought or read.
  bool piece = false;

  bool parted() const { return start != 0 || end != UINT64_MAX; }
};

// Where the input ended: after the document closed, inside it between records, or inside a
// record (which is then missing from the batches).
enum class InputEnd : unsigned char { Closed = 0, InsideDocument = 1, InsideRecord = 2 };

enum class BatchStatus {
  Complete,    // batch_rows records were added (batch.rows() >= max(batch_rows, 1))
  EndOfInput,  // the input (or the part) has ended; batch.rows() may be 0
  Failed,      // `error` is set; the batch is to be discarded
};

class RecordReader {
 public:
  using Loop = BatchStatus (*)(RecordReader& reader, XmlStreamError& error);

  // Opens `path` (exactly as given) and sets up reading the part of `options`. Null with
  // `error` set on failure.
  static std::unique_ptr<RecordReader> open(const std::string& path, std::uint64_t batch_rows, ReadOptions options,
                                            XmlStreamError& error);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  // Resets the batch, then reads events until the batch is complete, the input ends, or an error.
  BatchStatus read_batch(XmlStreamError& error) { return loop_(*this, error); }

  ColumnBatch& batch() { return builder_.batch(); }
  // The rows of the last read_batch, with the columns of `columns` if it was given.
  TakenBatch take_batch();
  const PartHandover& handover() const { return handover_; }
  // Where the input ended, once read_batch has reached its end (none before, or when a part
  // stopped before its end).
  std::optional<InputEnd> input_end() const { return input_end_; }
  // The errors of the records left out since the last take_bad_records (at most kKeptBadRecords
  // of them), and how many records were left out in all since the reader was made.
  static constexpr std::size_t kKeptBadRecords = 20;
  std::vector<XmlStreamError> take_bad_records() { return std::exchange(bad_records_, {}); }
  std::uint64_t bad_record_count() const { return bad_record_count_; }
  // What the flattening rules dropped from the rows read since the reader was made.
  const RecordBuilder::Losses& lost() const { return builder_.lost(); }

  // The text decoder of the events read last.
  Encoding decoder() const { return events_decoder_; }
  // For tests: the open elements as the loop counts them, and those of the record being read.
  std::uint64_t depth() const { return depth_; }
  std::size_t open_elements() const { return builder_.open_elements(); }
  // For tests: the reader's knobs (read sizes, the portable scan).
  XmlReader& xml_reader() { return *reader_; }

 private:
  template <class Policy>
  friend struct RecordLoop;

  RecordReader(XmlReaderPtr reader, std::uint64_t batch_rows, ReadOptions options);
  bool begin_part(const std::string& path, XmlStreamError& error);
  // Abandons the record being read at the limit it passed: its fields are dropped, the rest of
  // it is skipped, and `error` says why.
  void abandon_record(XmlStreamError& error);
  // Leaves out the record being read for `error` (bad records skipped); reading goes on.
  void skip_record(XmlStreamError& error);
  void keep_bad_record(XmlStreamError error);
  // The part stops before the record start tag of events_[at], which lies at or past its end;
  // the reader has read the events up to events_[filled].
  void stop_part(std::size_t at, std::size_t filled);
  // The loop for this reader's options (record_loop.cpp).
  static Loop loop_for(const ReadOptions& options);

  XmlReaderPtr reader_;
  ReadOptions options_;
  Loop loop_;
  RecordBuilder builder_;
  std::uint64_t batch_rows_;
  std::uint64_t depth_ = 0;         // open elements, as counted from start and end events
  std::uint64_t record_depth_ = 0;  // records chosen by name: the open record's depth, 0 between records
  std::uint64_t skip_depth_ = 0;    // records chosen by name: the depth of an abandoned record, until it ends
  std::uint64_t record_start_ = 0;  // the file offset of the open record's start tag
  // records chosen by a nested path: what each open element outside a record matched of it,
  // by depth (RecordPath::matched); entries past the depth are stale
  std::vector<std::uint64_t> matched_;
  bool part_over_ = false;          // the part has ended before a record start tag
  std::optional<InputEnd> input_end_;
  std::vector<XmlStreamError> bad_records_;
  std::optional<XmlStreamError> pending_error_;  // to report at the next read_batch
  std::uint64_t bad_record_count_ = 0;
  PartHandover handover_;
  std::string spill_;               // bytes of an event that spans buffer fills
  std::string scratch_;             // a decoded text piece
  AttributeReader attributes_;
  // Events read ahead and not yet handled, events_[next_event_, filled_events_), all decoded with
  // events_decoder_. They show bytes of the reader's buffer or of spill_, and stay valid between
  // calls, since only read_batch moves the reader.
  static constexpr std::size_t kEventBatch = 128;
  XmlEventView events_[kEventBatch] = {};
  std::size_t next_event_ = 0;
  std::size_t filled_events_ = 0;
  Encoding events_decoder_ = Encoding::Utf8;
};

// The records of a whole input, counted without reading their text.
struct RecordCount {
  std::uint64_t count = 0;
  InputEnd end = InputEnd::Closed;
};

// Counts to the end of input the records that a RecordReader gives: the children of top-level
// elements, or with a `record` path the outermost elements it chooses, that close (by an end
// tag, or as an empty-element tag). Returns false at the first error, leaving `out` alone.
bool count_records(XmlReader& reader, const RecordPath& record, RecordCount& out, XmlStreamError& error);

// Where a document can be cut into parts: for each offset of `from`, the first start tag at or
// after it with the records' local name (`record`'s last, or that of the document's first record;
// UINT64_MAX: none). Empty when the document has no record, cannot be read up to its first
// record, or is UTF-16.
std::vector<std::uint64_t> part_starts(const std::string& path, const RecordPath& record,
                                       const std::vector<std::uint64_t>& from, XmlStreamError& error);

}  // namespace kestrabel::records
