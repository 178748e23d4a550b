// The C entries of the module functions, registered by the module body in this order.
#pragma once
#include <Python.h>

#include "interpreter/call_frame.hpp"
#include "interpreter/py_ref.hpp"

namespace kestrabel::module {

PyObject* keyed_hash_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* keyed_uniforms_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* inv_norm_cdf_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stream_xml_file_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* count_xml_records_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The XmlBatchIter type object, created once per process.
interpreter::PyResult<interpreter::PyRef> xml_batch_iter_type();

}  // namespace kestrabel::module
