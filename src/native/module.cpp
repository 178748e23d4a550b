// kestrabel._native: the kestrabel package's extension module. It serves the package's own
// helpers (Arrow output, the fused numeric paths) from the same core library as kestrabel_kernels;
// its surface is private to the package, which wraps every entry in Python.
#include <Python.h>

#include <array>

#include "native/native_functions.hpp"
#include "interpreter/call_frame.hpp"

namespace kestrabel::native {

using namespace interpreter;

NativeTable text_entries();  // text_entries.cpp: text_cells, text_rows, TextRows
NativeTable element_tree_entries();  // element_tree_entries.cpp: element_tree
NativeTable string_form_entries();  // string_form_entries.cpp: string_forms

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kestrabel._native",
    "Native helpers of the kestrabel package (private: use the kestrabel package's functions).",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Every table of entries the module carries, in registration order.
const std::array<NativeTable, 5> kNativeTables = {
    numeric_entries(),
    arrow_reader_entries(),
    text_entries(),
    element_tree_entries(),
    string_form_entries(),
};

PyResult<bool> add_tables(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return fetch_error();
  for (const NativeTable& table : kNativeTables) {
    for (const NativeMethod& method : table.methods) {
      // Never freed: the function objects refer to it for the life of the process.
      auto* definition = new PyMethodDef{method.name,
                                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method.entry)),
                                         METH_FASTCALL | METH_KEYWORDS, method.doc};
      PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
      if (!function) return fetch_error();
      if (PyModule_AddObjectRef(module, method.name, function.get()) != 0) return fetch_error();
    }
    for (const NativeType& type : table.types) {
      PyRef object = PyRef::steal(type.create(module));
      if (!object) return fetch_error();
      if (PyModule_AddObjectRef(module, type.name, object.get()) != 0) return fetch_error();
    }
  }
  return true;
}

PyResult<PyRef> initialise() {
  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 3));
  if (!module) return fetch_error();
  if (auto added = add_tables(module.get()); !added.ok()) return added.take_error();
  return module;
}

}  // namespace
}  // namespace kestrabel::native

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return kestrabel::interpreter::call_frame([] { return kestrabel::native::initialise(); });
}
