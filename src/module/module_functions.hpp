// The bodies of the module functions, registered by the module body in this order.
#pragma once
#include <Python.h>

#include "interpreter/call_frame.hpp"
#include "interpreter/py_ref.hpp"

namespace kestrabel::module {

using interpreter::PyRef;
using interpreter::PyResult;

PyResult<PyRef> keyed_hash_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> keyed_uniforms_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> inv_norm_cdf_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> stream_xml_file_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> count_xml_records_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The XmlBatchIter type object, created once per process.
PyResult<PyRef> xml_batch_iter_type();

}  // namespace kestrabel::module
