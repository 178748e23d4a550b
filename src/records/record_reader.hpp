// The reading state behind one batch iterator and its event loop: the elements of each record
// go to the record builder as they are read, and each finished record becomes a row of the
// batch. Plain C++, run without the interpreter lock.
#pragma once
#include <cstdint>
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

// Resets the batch, then reads events until the batch is complete, the input ends, or an error.
BatchStatus read_batch(XmlBatchInner& inner, XmlStreamError& error);

}  // namespace kestrabel::xmlstream
