// element_tree(path, *, name=None): the elements of an XML file as a tree of local names, walked
// once over the reader's events with the interpreter lock released (records/element_tree.hpp).
#include <Python.h>

#include <array>
#include <string>

#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/parse_error.hpp"
#include "interpreter/signal_check.hpp"
#include "native/native_functions.hpp"
#include "records/element_tree.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::native {

using namespace interpreter;
namespace {

constexpr std::string_view kParameters[] = {"path"};
constexpr KeywordParameter kOptions[] = {{"name", false}};
// Slot order follows this signature: the parameter first, then the option, so the body reads path
// from slots[0] and name from slots[1].
constexpr FunctionSignature kSignature{"element_tree", {}, kParameters, 1, 0, 1, kOptions, 1};

// One node as (parent index or -1, depth, local name, count, most under one parent, count with
// attributes, count with text).
PyResult<PyRef> node_tuple(const records::ElementNode& node) {
  const long parent = node.parent == records::kNoParent ? -1L : static_cast<long>(node.parent);
  // Bytes that are not valid UTF-8 become lone surrogates instead of raising: 0xFF decodes to
  // U+DCFF.
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(node.name.data(), static_cast<Py_ssize_t>(node.name.size()),
                                                 "surrogateescape"));
  if (!name) return fetch_error();
  // Py_BuildValue is variadic, so each cast must match its format letter: l long, k unsigned long,
  // K unsigned long long. O takes its own reference, and `name` still drops its one on return.
  PyRef item = PyRef::steal(Py_BuildValue(
      "(lkOKKKK)", parent, static_cast<unsigned long>(node.depth), name.get(),
      static_cast<unsigned long long>(node.count), static_cast<unsigned long long>(node.most_under_one_parent),
      static_cast<unsigned long long>(node.with_attributes), static_cast<unsigned long long>(node.with_text)));
  if (!item) return fetch_error();
  return item;
}

PyResult<PyRef> element_tree_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> slots{};
  if (auto matched = match_arguments(kSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto path = to_owned_text(slots[0], "path");
  if (!path.ok()) return path.take_error();
  // Without a `name` option, or with None, messages use the path. The file opened is `path` in
  // either case.
  std::string name = path.value();
  if (slots[1] != nullptr && slots[1] != Py_None) {
    auto text = to_owned_text(slots[1], "name");
    if (!text.ok()) return text.take_error();
    name = text.take_value();
  }
  records::ElementTree tree;
  xml::XmlStreamError error;
  SignalCheck check;
  // No Python object may be touched inside the lambda, so both texts are converted beforehand. The
  // reader is local to it and is destroyed before the list is built. A null reader skips the walk
  // and gives false.
  const bool ok = without_lock_interruptible(check, [&] {
    xml::XmlReaderPtr reader = xml::open_xml_reader(path.value(), error);
    return reader && tree.walk(*reader, error);
  });
  if (!ok) return xml_failure(name, std::move(error), check);
  const auto& nodes = tree.nodes();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!list) return fetch_error();
  // List positions equal node indexes, which keeps each tuple's parent index valid as an index
  // into the returned list.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto item = node_tuple(nodes[i]);
    if (!item.ok()) return item.take_error();
    // PyList_SetItem steals the reference, hence release(). If a later node fails, dropping the
    // list frees the tuples already stored; its unfilled slots are null, which deallocation
    // accepts.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.take_value().release());
  }
  return list;
}

PyObject* element_tree_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] { return element_tree_body(args, nargs, kwnames); });
}

const NativeMethod kMethods[] = {
    {"element_tree", element_tree_entry,
     "element_tree(path, *, name=None)\n--\n\n"
     "The elements of the XML file `path` as a tree of local names: a list of (parent index or -1, depth,\n"
     "local name, count, most under one parent, count with attributes, count with text), a parent before\n"
     "its children, in the order the paths first occur. Messages call the file `name` if it is given."},
};

}  // namespace

// The table only views kMethods, which must therefore have static storage: the module's function
// definitions keep pointing at its name and doc strings.
NativeTable element_tree_entries() { return {kMethods, {}}; }

}  // namespace kestrabel::native
