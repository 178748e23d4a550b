// The reading state behind one batch iterator and its event loop: records are built as trees,
// flattened and added to the batch. Plain C++, run without the interpreter lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/column_batch.hpp"
#include "records/xml_node.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::xmlstream {

struct XmlBatchInner {
  XmlReaderPtr reader;
  std::string event_buffer;      // capacity 4096 at first; emptied after every event
  std::vector<XmlNode> stack;    // open elements of the record being read (see child_open)
  ColumnBatch batch;
  std::uint64_t depth = 0;
  std::uint64_t batch_rows = 0;
  std::string path;              // for error messages
  bool finished = false;
  // When true, the innermost open element is not on `stack` but already stands as the last
  // child of stack.back(): an element joins `stack` only once it has a child element of its own,
  // so the leaves of a record are built in place and never moved.
  bool child_open = false;
  // The record node's storage, kept from one record for the next.
  XmlNode spare_record;
};

enum class BatchStatus {
  Complete,    // batch_rows records were added (batch.rows() >= max(batch_rows, 1))
  EndOfInput,  // the reader reported end of input; batch.rows() may be 0
  Failed,      // `error` is set; the batch is to be discarded
};

// Resets the batch, then reads events until the batch is complete, the input ends, or an error.
BatchStatus read_batch(XmlBatchInner& inner, XmlStreamError& error);

}  // namespace kestrabel::xmlstream
