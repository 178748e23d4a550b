/*
 * Binds the arguments of a Python call to the parameters a FunctionSignature describes, then
 * converts single arguments to C++ values. match_arguments runs first and fills the caller's slots
 * array, positional parameters followed by keyword-only ones, with null for what was not passed.
 * The converters then each take one slot and the parameter's name, which goes into the error text.
 * Failures come back as PyErrorValue results, and an error that a Python call left pending is
 * fetched or cleared on the way.
 */
#include "interpreter/arguments.hpp"

#include <cstring>

namespace kestrabel::interpreter {
namespace {

constexpr std::string_view kExpectedText = "str";

// Gives "Class.method()" when the signature has a class name and plain "function()" otherwise, the
// prefix of the messages below.
std::string display_name(const FunctionSignature& s) {
  std::string name;
  if (!s.class_name.empty()) {
    name.append(s.class_name).append(".");
  }
  name.append(s.function_name).append("()");
  return name;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
template <class NameAt>
std::string name_list(std::size_t count, NameAt name_at) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      // With three names the comma comes before both later ones and "and" joins the last; with two
      // names there is no comma.
      if (count > 2) out += ',';
      out += (i + 1 == count) ? " and " : " ";
    }
    out.append("'").append(name_at(i)).append("'");
  }
  return out;
}

PyErrorValue type_error(std::string message) { return PyErrorValue::lazy(PyExc_TypeError, std::move(message)); }

// str() of an object as UTF-8, for messages; lone surrogates are escaped.
std::string object_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return "<unprintable>";
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes.get(), &data, &size);
  return std::string(data, size);
}

// The keyword is formatted into the message as an object (%U), so text that UTF-8 cannot carry
// (a lone surrogate) reaches the message as it is.
PyErrorValue unexpected_keyword(const FunctionSignature& s, PyObject* keyword) {
  PyRef text = PyRef::steal(PyObject_Str(keyword));
  if (!text) {
    PyErr_Clear();
    return type_error(display_name(s) + " got an unexpected keyword argument '<unprintable>'");
  }
  PyRef message = PyRef::steal(
      PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'", display_name(s).c_str(), text.get()));
  if (!message) api_call_failed();
  PyErr_SetObject(PyExc_TypeError, message.get());
  return fetch_error();
}

// -1 cast to unsigned is also the valid value 2^64 - 1, so only a pending exception tells failure
// from that number. Negative integers and those of 2^64 or more fail with OverflowError.
PyResult<std::uint64_t> long_to_u64(PyObject* integer) {
  unsigned long long value = PyLong_AsUnsignedLongLong(integer);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_error();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Slots hold the same pointers as args, with no reference taken, so they are usable only while the
// caller keeps the arguments alive. The slots array needs room for slot_count() entries. On an
// error some slots may already be filled.
PyResult<bool> match_arguments(const FunctionSignature& s, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, PyObject** slots) {
  const std::size_t given = static_cast<std::size_t>(nargs);
  const std::size_t n = s.positional_count;
  // Null marks a parameter as not passed. The duplicate and missing checks below rely on it, so
  // every slot is cleared before any is set.
  for (std::size_t i = 0; i < s.slot_count(); ++i) slots[i] = nullptr;
  // Stopping at n keeps surplus positional arguments out of the keyword-only slots, which start at
  // index n.
  for (std::size_t i = 0; i < std::min(given, n); ++i) slots[i] = args[i];

  if (given > n) {
    const char* verb = given == 1 ? "was" : "were";
    std::string message = display_name(s);
    // Without optional positional parameters the text is "takes 2 positional arguments but 3 were
    // given"; with one optional it is "takes from 1 to 2 positional arguments but 3 were given".
    if (s.required_positional == n) {
      message += " takes " + std::to_string(n) + " positional arguments but " + std::to_string(given) + " " +
                 verb + " given";
    } else {
      message += " takes from " + std::to_string(s.required_positional) + " to " + std::to_string(n) +
                 " positional arguments but " + std::to_string(given) + " " + verb + " given";
    }
    return type_error(std::move(message));
  }

  // Positional-only parameters passed by keyword are collected and reported together.
  std::size_t positional_only_hits = 0;
  std::array<std::string_view, 8> positional_only_names{};
  if (kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
      PyObject* keyword = PyTuple_GetItem(kwnames, k);
      // Keyword values follow the positional ones in args, in the order of kwnames: with nargs 2,
      // the first keyword's value is args[2].
      PyObject* value = args[nargs + k];
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
      // A name that has no UTF-8 form matches no parameter, so the error is dropped and the
      // keyword is reported as unexpected below.
      if (utf8 == nullptr) PyErr_Clear();
      const std::string_view name = utf8 ? std::string_view(utf8, static_cast<std::size_t>(size)) : std::string_view();
      bool matched = false;
      if (utf8 != nullptr) {
        for (std::size_t j = 0; j < s.keyword_only_count && !matched; ++j) {
          if (s.keyword_only[j].name != name) continue;
          matched = true;
          // Keyword-only parameter j lives after the n positional slots: with n = 2, the first one
          // is slots[2].
          PyObject*& slot = slots[n + j];
          if (slot != nullptr) {
            return type_error(display_name(s) + " got multiple values for argument '" + std::string(name) + "'");
          }
          slot = value;
        }
        for (std::size_t i = 0; i < n && !matched; ++i) {
          if (s.positional[i] != name) continue;
          matched = true;
          if (i < s.positional_only) {
            if (positional_only_hits < positional_only_names.size()) {
              positional_only_names[positional_only_hits] = s.positional[i];
            }
            // Counting goes on past the array's capacity, while only the names that fit are
            // listed. The error waits until all keywords are seen, so an unexpected or duplicate
            // keyword is reported first.
            ++positional_only_hits;
            continue;
          }
          // The slot is already taken when the same parameter was also passed by position, as in
          // f(1, a=2).
          if (slots[i] != nullptr) {
            return type_error(display_name(s) + " got multiple values for argument '" + std::string(name) + "'");
          }
          slots[i] = value;
        }
      }
      if (!matched) return unexpected_keyword(s, keyword);
    }
  }

  if (positional_only_hits > 0) {
    const std::size_t listed = std::min(positional_only_hits, positional_only_names.size());
    return type_error(display_name(s) + " got some positional-only arguments passed as keyword arguments: " +
                      name_list(listed, [&](std::size_t i) { return positional_only_names[i]; }));
  }

  // With at least required_positional positional arguments, the required slots are all filled and
  // the scan can be skipped. Otherwise keywords may have filled some: given 1 of 3 required with
  // the third passed by name, only the second is missing.
  if (given < s.required_positional) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < s.required_positional; ++i) missing += slots[i] == nullptr;
    if (missing > 0) {
      std::size_t seen = 0;
      std::string names;
      // Build the list over the empty slots only, in declaration order.
      std::array<std::size_t, 64> empty{};
      // The list stops at the array's capacity, but the number in the message counts every missing
      // parameter.
      for (std::size_t i = 0; i < s.required_positional && seen < empty.size(); ++i) {
        if (slots[i] == nullptr) empty[seen++] = i;
      }
      names = name_list(seen, [&](std::size_t i) { return s.positional[empty[i]]; });
      return type_error(display_name(s) + " missing " + std::to_string(missing) + " required positional " +
                        (missing == 1 ? "argument" : "arguments") + ": " + names);
    }
  }

  // Positional arguments never reach these slots, so this check does not depend on how many were
  // given.
  std::size_t missing_keywords = 0;
  for (std::size_t j = 0; j < s.keyword_only_count; ++j) {
    missing_keywords += s.keyword_only[j].required && slots[n + j] == nullptr;
  }
  if (missing_keywords > 0) {
    std::array<std::size_t, 64> empty{};
    std::size_t seen = 0;
    for (std::size_t j = 0; j < s.keyword_only_count && seen < empty.size(); ++j) {
      if (s.keyword_only[j].required && slots[n + j] == nullptr) empty[seen++] = j;
    }
    return type_error(display_name(s) + " missing " + std::to_string(missing_keywords) + " required keyword " +
                      (missing_keywords == 1 ? "argument" : "arguments") + ": " +
                      name_list(seen, [&](std::size_t i) { return s.keyword_only[empty[i]].name; }));
  }
  return true;
}

// Puts "argument 'name': " before the text of a TypeError. Errors of another type, subclasses of
// TypeError included, pass through unchanged, so an OverflowError from an integer conversion keeps
// its own message.
PyErrorValue wrap_argument_error(std::string_view name, PyErrorValue error) {
  if (error.type() != PyExc_TypeError) return error;
  PyRef cause;
  std::string text;
  if (error.is_normalised()) {
    if (PyObject* value = error.value()) {
      // The replacement is a new exception, so the explicit cause of the old one is carried over
      // to keep the chain visible.
      cause = PyRef::steal(PyException_GetCause(value));
      text = object_text(value);
    }
  } else {
    text = error.message();
  }
  return PyErrorValue::lazy(PyExc_TypeError, "argument '" + std::string(name) + "': " + text, std::move(cause));
}

PyErrorValue conversion_error(PyObject* object, std::string_view expected) {
  std::string type_name = "<failed to extract type name>";
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size)) {
      type_name.assign(utf8, static_cast<std::size_t>(size));
    }
  }
  // Looking up or encoding the type name may have left an exception pending; the placeholder name
  // is used then, and the TypeError built here is the one reported.
  PyErr_Clear();
  return type_error("'" + type_name + "' object cannot be converted to '" + std::string(expected) + "'");
}

// Accepts int and its subclasses directly, so True gives 1, and other objects through __index__. A
// float has no __index__ and ends as a TypeError naming the argument.
PyResult<std::uint64_t> to_u64(PyObject* object, std::string_view name) {
  if (PyLong_Check(object)) {
    PyResult<std::uint64_t> value = long_to_u64(object);
    if (!value.ok()) return wrap_argument_error(name, value.take_error());
    return value;
  }
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return wrap_argument_error(name, fetch_error());
  PyResult<std::uint64_t> value = long_to_u64(index.get());
  if (!value.ok()) return wrap_argument_error(name, value.take_error());
  return value;
}

// The view points into the UTF-8 form cached inside the str object, so it is valid only as long as
// that object lives. A str with a lone surrogate fails with UnicodeEncodeError, which keeps its
// own text because it is not a TypeError.
PyResult<std::string_view> to_borrowed_text(PyObject* object, std::string_view name) {
  if (!PyUnicode_Check(object)) return wrap_argument_error(name, conversion_error(object, kExpectedText));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return wrap_argument_error(name, fetch_error());
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// Copies the text, so the result may outlive the Python object.
PyResult<std::string> to_owned_text(PyObject* object, std::string_view name) {
  PyResult<std::string_view> text = to_borrowed_text(object, name);
  if (!text.ok()) return text.take_error();
  return std::string(text.value());
}

// The signature's first positional parameter must be required, since slots[0] is read without a
// null check. After success the other slots stay filled for the caller to convert.
PyResult<std::string> matched_path(const FunctionSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames, PyObject** slots) {
  if (auto matched = match_arguments(signature, args, nargs, kwnames, slots); !matched.ok()) {
    return matched.take_error();
  }
  return to_owned_text(slots[0], "path");
}

// A null slot, meaning the argument was not passed, counts as false. Truth testing can run Python
// code and raise, which gives the error result.
PyResult<bool> optional_truth(PyObject* object) {
  if (object == nullptr) return false;
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return fetch_error();
  return truth != 0;
}

}  // namespace kestrabel::interpreter
