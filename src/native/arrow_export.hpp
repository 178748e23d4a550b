// A taken batch exported through the Arrow C data interface without a copy: a struct array with
// one string (or large string) child per column, whose buffers are the batch's own. Every
// exported struct keeps the batch alive by itself, so consumers may move children out and
// release them in any order. Plain C++: no interpreter lock needed.
#pragma once
#include <memory>

#include "native/arrow_c_data.hpp"
#include "records/column_batch.hpp"

namespace kestrabel::native {

using SharedBatch = std::shared_ptr<records::TakenBatch>;

// The schema of `batch`: "+s" with one nullable child per column, named after it, "u" or "U".
void export_schema(const records::TakenBatch& batch, ArrowSchema* out);

// The batch as one struct array of batch->rows rows.
void export_array(const SharedBatch& batch, ArrowArray* out);

// A stream that yields the batch once, then ends.
void export_stream(const SharedBatch& batch, ArrowArrayStream* out);

}  // namespace kestrabel::native
