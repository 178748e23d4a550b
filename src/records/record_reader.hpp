// The reading state behind one batch iterator and its event loop: the elements of each record
// go to the record builder as they are read, and each finished record becomes a row of the
// batch. Plain C++, run without the interpreter lock.
#pragma once
#include <cstdint>
#include <string>

#include "records/record_builder.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::xmlstream {

struct XmlBatchInner {
  XmlReaderPtr reader;
  std::string event_buffer;  // capacity 4096 at first; emptied after every event
  RecordBuilder builder;     // the record being read and the batch
  std::uint64_t depth = 0;
  std::uint64_t batch_rows = 0;
  std::string path;          // for error messages
  bool finished = false;

  ColumnBatch& batch() { return builder.batch(); }
};

enum class BatchStatus {
  Complete,    // batch_rows records were added (batch.rows() >= max(batch_rows, 1))
  EndOfInput,  // the reader reported end of input; batch.rows() may be 0
  Failed,      // `error` is set; the batch is to be discarded
};

// Resets the batch, then reads events until the batch is complete, the input ends, or an error.
BatchStatus read_batch(XmlBatchInner& inner, XmlStreamError& error);

}  // namespace kestrabel::xmlstream
