// A batch as stream_xml_file hands it to Python: (list of column names, list of columns), each
// column a list of str or None, made in one pass over each column's buffers with the lock held.
#pragma once
#include <Python.h>

#include "interpreter/call_frame.hpp"
#include "records/column_batch.hpp"

namespace kestrabel::interpreter {

enum class BatchUse {
  Consume,  // each column's buffers are freed as soon as its list stands
  Keep,     // the batch is left as it was
};

PyResult<PyRef> batch_to_python(records::TakenBatch& batch, BatchUse use);

}  // namespace kestrabel::interpreter
