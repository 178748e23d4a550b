/* The floor of building stream_xml_file's Python objects: a list of str (or None) per column,
 * made with PyUnicode_FromStringAndSize from already decoded UTF-8 in Arrow string buffers
 * (validity bitmap, int32 offsets, data), as any reader must at least do. Built by bench_xml.py:
 *     cc -O2 -shared -fPIC -I<Python include> build_lists.c -o build_lists<suffix>
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

/* column(validity or None, offsets, data, rows) -> list */
static PyObject *column(PyObject *self, PyObject *args) {
    PyObject *validity_obj, *offsets_obj, *data_obj;
    Py_ssize_t rows;
    if (!PyArg_ParseTuple(args, "OOOn", &validity_obj, &offsets_obj, &data_obj, &rows)) return NULL;
    Py_buffer validity = {0}, offsets, data;
    int has_validity = validity_obj != Py_None;
    if (has_validity && PyObject_GetBuffer(validity_obj, &validity, PyBUF_SIMPLE) < 0) return NULL;
    if (PyObject_GetBuffer(offsets_obj, &offsets, PyBUF_SIMPLE) < 0) return NULL;
    if (PyObject_GetBuffer(data_obj, &data, PyBUF_SIMPLE) < 0) return NULL;
    const uint8_t *bits = validity.buf;
    const int32_t *off = offsets.buf;
    const char *bytes = data.buf;
    PyObject *list = PyList_New(rows);
    for (Py_ssize_t r = 0; list != NULL && r < rows; ++r) {
        PyObject *item;
        if (has_validity && !((bits[r >> 3] >> (r & 7)) & 1)) {
            Py_INCREF(Py_None);
            item = Py_None;
        } else {
            item = PyUnicode_FromStringAndSize(bytes + off[r], off[r + 1] - off[r]);
            if (item == NULL) {
                Py_CLEAR(list);
                break;
            }
        }
        PyList_SET_ITEM(list, r, item);
    }
    if (has_validity) PyBuffer_Release(&validity);
    PyBuffer_Release(&offsets);
    PyBuffer_Release(&data);
    return list;
}

static PyMethodDef methods[] = {{"column", column, METH_VARARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "build_lists", NULL, -1, methods};
PyMODINIT_FUNC PyInit_build_lists(void) { return PyModule_Create(&module); }
