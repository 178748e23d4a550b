/*
 * Exports a batch as Arrow C structs whose release callbacks own all that the structs point to.
 * Each struct's private_data is a heap holder: schema holders own the strings, array and stream
 * holders own a share of the batch, and parents own the storage of their child structs. A stream
 * makes its schema and array through the same functions as the direct exports. The caller provides
 * the outermost struct, which release leaves allocated and marks with a null release.
 */
#include "native/arrow_export.hpp"

#include <string>
#include <vector>

namespace kestrabel::native {


namespace {

// A non-null address for empty buffers.
const std::int64_t kEmptyBuffer[1] = {0};

struct SchemaHolder {
  // format and name are handed out as c_str() pointers, so they must not change once fill_schema
  // has run.
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
};

void release_schema(ArrowSchema* schema) {
  if (schema->release == nullptr) return;
  auto* holder = static_cast<SchemaHolder*>(schema->private_data);
  // A child whose release is null was moved out by the consumer, who then releases it; the others
  // are released here. The children's structs lie in the holder, so this must come before the
  // delete.
  for (ArrowSchema* child : holder->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete holder;
  schema->release = nullptr;
}

void fill_schema(ArrowSchema* out, SchemaHolder* holder, std::int64_t flags) {
  *out = ArrowSchema{holder->format.c_str(),
                     holder->name.c_str(),
                     nullptr,
                     flags,
                     static_cast<std::int64_t>(holder->child_pointers.size()),
                     holder->child_pointers.empty() ? nullptr : holder->child_pointers.data(),
                     nullptr,
                     release_schema,
                     holder};
}

struct ArrayHolder {
  SharedBatch batch;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
};

void release_array(ArrowArray* array) {
  if (array->release == nullptr) return;
  auto* holder = static_cast<ArrayHolder*>(array->private_data);
  for (ArrowArray* child : holder->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete holder;
  array->release = nullptr;
}

// A string array has three buffers: validity, offsets and data. With no nulls the first may be
// null, as the format allows; the others are addresses into the batch, which the holder's share
// keeps alive.
void export_column(const SharedBatch& batch, records::StringColumn& column, ArrowArray* out) {
  auto* holder = new ArrayHolder{batch};
  holder->buffers[0] = column.null_count() == 0 ? nullptr : column.validity().data();
  holder->buffers[1] = column.large() ? static_cast<const void*>(column.large_offsets().data())
                                      : static_cast<const void*>(column.offsets().data());
  holder->buffers[2] = column.data().size() == 0 ? static_cast<const void*>(kEmptyBuffer)
                                                 : static_cast<const void*>(column.data().data());
  *out = ArrowArray{static_cast<std::int64_t>(column.length()),
                    static_cast<std::int64_t>(column.null_count()),
                    0,
                    3,
                    0,
                    holder->buffers,
                    nullptr,
                    nullptr,
                    release_array,
                    holder};
}

struct StreamHolder {
  SharedBatch batch;
  bool done = false;
};

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  export_schema(*static_cast<StreamHolder*>(stream->private_data)->batch, out);
  return 0;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  // The first call gives the whole batch, even one of zero rows, and sets done; later calls give a
  // released array and still return 0, since the end is no error.
  if (holder->done) {
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  export_array(holder->batch, out);
  holder->done = true;
  return 0;
}

const char* stream_last_error(ArrowArrayStream*) { return nullptr; }

void release_stream(ArrowArrayStream* stream) {
  if (stream->release == nullptr) return;
  delete static_cast<StreamHolder*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void export_schema(const records::TakenBatch& batch, ArrowSchema* out) {
  auto* holder = new SchemaHolder{"+s", "", {}, {}};
  // Sized once before any address is taken: growing the vector later would move the structs and
  // leave child_pointers dangling.
  holder->children.resize(batch.columns.size());
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    const records::StringColumn& column = batch.columns[i];
    auto* child = new SchemaHolder{column.large() ? "U" : "u", column.name(), {}, {}};
    fill_schema(&holder->children[i], child, ARROW_FLAG_NULLABLE);
    holder->child_pointers.push_back(&holder->children[i]);
  }
  fill_schema(out, holder, 0);
}

void export_array(const SharedBatch& batch, ArrowArray* out) {
  // The struct's single buffer, its validity, stays null: no row is null as a whole, only values
  // in the children. Each child takes its own share of the batch.
  auto* holder = new ArrayHolder{batch};
  holder->children.resize(batch->columns.size());
  for (std::size_t i = 0; i < batch->columns.size(); ++i) {
    export_column(batch, batch->columns[i], &holder->children[i]);
    holder->child_pointers.push_back(&holder->children[i]);
  }
  *out = ArrowArray{static_cast<std::int64_t>(batch->rows),
                    0,
                    0,
                    1,
                    static_cast<std::int64_t>(holder->child_pointers.size()),
                    holder->buffers,
                    holder->child_pointers.empty() ? nullptr : holder->child_pointers.data(),
                    nullptr,
                    release_array,
                    holder};
}

void export_stream(const SharedBatch& batch, ArrowArrayStream* out) {
  *out = ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, release_stream,
                          new StreamHolder{batch}};
}

}  // namespace kestrabel::native
