// The module object: its definition, the one exported init entry, and the registration of the
// functions and the class.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "interpreter/call_frame.hpp"
#include "module/module_functions.hpp"
#include "interpreter/object_lifetime.hpp"

namespace kestrabel::module {

using namespace interpreter;
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kestrabel_kernels",
    "",  // an empty docstring, not None
    0,
    nullptr,  // functions are added one by one by the module body
    nullptr,  // single-phase initialisation
    nullptr,
    nullptr,
    nullptr,
};

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// One row of the registration table; module_body turns each into a heap-allocated PyMethodDef.
struct MethodRecord {
  const char* name;
  FastEntry entry;  // called with METH_FASTCALL | METH_KEYWORDS
  const char* doc;
};

// Registration order; the docstring is the text signature, so __doc__ is None.
const MethodRecord kMethods[] = {
    {"keyed_hash", fast_entry<keyed_hash_body>, "keyed_hash(seed, namespace, keys, draw)\n--\n\n"},
    {"keyed_uniforms", fast_entry<keyed_uniforms_body>, "keyed_uniforms(seed, namespace, keys, draw)\n--\n\n"},
    {"inv_norm_cdf", fast_entry<inv_norm_cdf_body>, "inv_norm_cdf(u)\n--\n\n"},
    {"stream_xml_file", fast_entry<stream_xml_file_body>, "stream_xml_file(path, batch_rows)\n--\n\n"},
    {"count_xml_records", fast_entry<count_xml_records_body>, "count_xml_records(path)\n--\n\n"},
};

// Id of the interpreter that imported the module first, or -1 while none has.
std::atomic<std::int64_t> owner_interpreter{-1};
std::atomic<PyObject*> module_cell{nullptr};

// Appends `name` to the module's __all__ (created on first use) and sets the attribute.
PyResult<bool> add(PyObject* module, PyObject* name, PyObject* value) {
  // Only a missing __all__ leads to a new list; another lookup error is passed on. The new list is
  // attached to the module before the append, so both names refer to the same object and the
  // appended entry shows up in the module.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_error();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) api_call_failed();
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return fetch_error();
  } else if (!PyList_Check(all.get())) {
    return PyErrorValue::lazy(PyExc_TypeError, "__all__ of the module is not a list");
  }
  if (PyList_Append(all.get(), name) != 0) {
    PyErr_Clear();
    internal_failure("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, value) != 0) return fetch_error();
  return true;
}

// Registers the functions in table order and then the class, so __all__ lists them in that order.
// The first error ends the registration and is returned.
PyResult<bool> module_body(PyObject* module) {
  // Interned once and kept for the life of the process, so its reference is not released.
  static PyObject* name_attribute = nullptr;
  if (name_attribute == nullptr) {
    name_attribute = PyUnicode_InternFromString("__name__");
    if (name_attribute == nullptr) api_call_failed();
  }
  for (const MethodRecord& record : kMethods) {
    // Passed to PyCMethod_New as the function's __module__. The function takes its own reference,
    // so this one can be dropped right after the call.
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return fetch_error();
    // Never freed: the function objects refer to it for the life of the process.
    auto* definition = new PyMethodDef{record.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record.entry)),
                                       METH_FASTCALL | METH_KEYWORDS, record.doc};
    PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
    module_name = PyRef();
    if (!function) return fetch_error();
    // The attribute name is read back from the function object, so the key in the module and the
    // entry in __all__ match its __name__, for example "keyed_hash".
    PyRef name = PyRef::steal(PyObject_GetAttr(function.get(), name_attribute));
    if (!name) return fetch_error();
    if (!PyUnicode_Check(name.get())) {
      return PyErrorValue::lazy(PyExc_TypeError, "__name__ of a module function is not a str");
    }
    if (auto added = add(module, name.get(), function.get()); !added.ok()) return added.take_error();
  }

  PyResult<PyRef> type = xml_batch_iter_type();
  if (!type.ok()) {
    PyErrorValue cause = type.take_error();
    // A lazy error has no exception object yet. Raising and fetching it creates one, which
    // cause.value() needs below to serve as the cause of the RuntimeError.
    if (!cause.is_normalised()) {  // the cause is chained as an exception object
      std::move(cause).raise();
      cause = fetch_error();
    }
    return PyErrorValue::lazy(PyExc_RuntimeError, "An error occurred while initializing class XmlBatchIter",
                              PyRef::borrow(cause.value()));
  }
  PyRef class_name = PyRef::steal(PyUnicode_FromString("XmlBatchIter"));
  if (!class_name) api_call_failed();
  return add(module, class_name.get(), type.value().get());
}

PyResult<PyRef> initialise() {
  // An id of -1 signals an error here, so it cannot be mistaken for the unclaimed mark in
  // owner_interpreter.
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return fetch_error();
  std::int64_t expected = -1;
  // The first import swaps -1 for its id, say 0. A later import from interpreter 0 fails the
  // exchange, which loads 0 into expected; that equals its id, so it goes on. Interpreter 1 also
  // finds 0, differs, and gets the ImportError. The claim is made before the module is built and
  // is not undone if building fails.
  if (!owner_interpreter.compare_exchange_strong(expected, id, std::memory_order_seq_cst) && expected != id) {
    return PyErrorValue::lazy(PyExc_ImportError,
                              "kestrabel_kernels does not support sub-interpreters: it can only be imported "
                              "in the interpreter that imported it first");
  }
  // Later imports in the same interpreter get the module held in module_cell, so module_body does
  // not register everything again.
  return create_once(module_cell, []() -> PyResult<PyRef> {
    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 3));
    if (!module) return fetch_error();
    // On failure the PyRef releases the half-filled module.
    if (auto body = module_body(module.get()); !body.ok()) return body.take_error();
    return module;
  });
}

}  // namespace
}  // namespace kestrabel::module

// The import system finds this function by its name, PyInit_ plus the module name, so it needs C
// linkage and default visibility, and must be renamed together with the module.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kestrabel_kernels() {
  return kestrabel::interpreter::call_frame([] { return kestrabel::module::initialise(); });
}
