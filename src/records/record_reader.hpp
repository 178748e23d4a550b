// The reading state behind one batch iterator and its event loop: the elements of each record
// go to the record builder as they are read, and each finished record becomes a row of the
// batch. Plain C++, run without the interpreter lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "records/record_builder.hpp"
#include "xml/attribute_scan.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::xmlstream {

// What a reader of the kestrabel package may ask beyond the fixed rules; all off by default, and
// then read_batch reads exactly as it always has.
struct ReadOptions {
  std::string record;       // the records are the outermost elements of this local name
  bool attributes = false;  // attributes become fields
  // A byte range [range_start, range_end) of the file (with `record` only): the records whose
  // start tag begins inside it, the last one read to its end past range_end.
  std::uint64_t range_start = 0;
  std::uint64_t range_end = UINT64_MAX;
  bool ranged() const { return range_start != 0 || range_end != UINT64_MAX; }
  bool any() const { return !record.empty() || attributes || ranged(); }
  // A part of the document read apart from the rest (default records only): reading begins at
  // part_start, which is to be the start tag of a record, in the state the reader is in once the
  // document element has begun, and stops before the first record start tag at or after
  // part_end. A caller that reads a document in parts checks each one's hand-over (see
  // XmlBatchInner::part_stop) and so gets exactly the records of one read.
  std::uint64_t part_start = 0;
  std::uint64_t part_end = UINT64_MAX;
  bool parted() const { return part_start != 0 || part_end != UINT64_MAX; }
  // Every column with 64-bit offsets (Arrow large_string), for consumers that want them so.
  bool large_offsets = false;
  // Set: every batch has exactly these columns, in this order (taken by project_columns).
  bool project = false;
  std::vector<std::string> columns;
};

struct XmlBatchInner {
  XmlReaderPtr reader;
  std::string event_buffer;  // bytes of an event that spans buffer fills; emptied after every event
  RecordBuilder builder;     // the record being read and the batch
  std::uint64_t depth = 0;
  std::uint64_t batch_rows = 0;
  std::string path;          // for error messages
  bool finished = false;
  ReadOptions options;
  std::uint64_t record_depth = 0;  // with options: the depth of the open record element, 0 between records
  bool range_done = false;         // with a range: its last record has been read
  std::vector<RawAttribute> attributes;  // scratch for one tag's attributes
  std::string attribute_text;            // scratch for one decoded value
  // Without options: events read ahead and not yet handled, events[next_event, filled_events),
  // all decoded with events_decoder. They show bytes of the reader's buffer or of event_buffer,
  // and stay valid between calls, since only read_batch moves the reader.
  static constexpr std::size_t kEventBatch = 128;
  XmlEventView events[kEventBatch] = {};
  std::size_t next_event = 0;
  std::size_t filled_events = 0;
  Encoding events_decoder = Encoding::Utf8;

  // Reading a part. The state of a hand-over is the text decoder and the raw name of the open
  // document element; the part before this one must have stopped at part_start in the state
  // this one began in (part_start_state). part_stop is where this part stopped before a record
  // start tag (none: it read to the end of input), part_stop_state its state there, empty when
  // a declaration came after the document element began (it may have changed the decoder).
  std::string part_root;
  bool part_declaration = false;
  bool part_over = false;
  std::string part_start_state;
  std::optional<std::uint64_t> part_stop;
  std::string part_stop_state;

  ColumnBatch& batch() { return builder.batch(); }
};

enum class BatchStatus {
  Complete,    // batch_rows records were added (batch.rows() >= max(batch_rows, 1))
  EndOfInput,  // the reader reported end of input; batch.rows() may be 0
  Failed,      // `error` is set; the batch is to be discarded
};

// Counts to the end of input the outermost elements whose local name is `record` and that
// close (by an end tag, or as an empty-element tag): the records that read_batch gives with
// that record option. Returns false at the first error, leaving `count` alone.
bool count_named_records(XmlReader& reader, std::string_view record, std::uint64_t& count, XmlStreamError& error);

// Sets up reading the byte range of inner.options (record and range given, nothing read yet):
// past offset 0 the reader begins at the range's first record start tag and decodes with the
// encoding recognised at the start of the file. Returns false with `error` set on failure.
bool begin_range(XmlBatchInner& inner, XmlStreamError& error);

// Sets up reading the part of inner.options (nothing read yet): past offset 0 the reader reads
// the document up to its first start tag and goes on at part_start. Returns false with `error`
// set on failure (also for a UTF-16 document, whose offsets are not the reader's).
bool begin_part(XmlBatchInner& inner, XmlStreamError& error);

// Where a document can be cut into parts: for each offset of `from`, the first start tag at or
// after it with the local name of the document's first record (UINT64_MAX: none). Empty when
// the document has no record, cannot be read up to its first record, or is UTF-16.
std::vector<std::uint64_t> part_starts(const std::string& path, const std::vector<std::uint64_t>& from,
                                       XmlStreamError& error);

// Resets the batch, then reads events until the batch is complete, the input ends, or an error.
BatchStatus read_batch(XmlBatchInner& inner, XmlStreamError& error);

}  // namespace kestrabel::xmlstream
