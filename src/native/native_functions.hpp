// The entries of kestrabel._native, the kestrabel package's own extension module. Each file of this
// folder that defines entries lists them in a table of its own; the module body adds the tables in
// the order of kNativeTables (module.cpp).
#pragma once
#include <Python.h>

#include <span>

namespace kestrabel::native {

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct NativeMethod {
  const char* name;
  FastEntry entry;  // called with METH_FASTCALL | METH_KEYWORDS
  const char* doc;
};

// Types are added by a creator that returns a new reference to the type object, or null with an
// exception set.
struct NativeType {
  const char* name;
  PyObject* (*create)(PyObject* module);
};

struct NativeTable {
  std::span<const NativeMethod> methods;
  std::span<const NativeType> types;
};

// The tables, one per file of entries.
NativeTable numeric_entries();       // numeric_entries.cpp
NativeTable arrow_reader_entries();  // arrow_reader.cpp: read_batches, ArrowBatch, ArrowBatchIter

}  // namespace kestrabel::native
