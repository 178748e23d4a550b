/*
 * Moves one-dimensional arrays of 8-byte elements between NumPy and the kernels. extract_array
 * checks an input and registers its bytes for as long as the ReadonlyArrayArg lives; array_view
 * then exposes it in place and copy_to_vector gathers it into a contiguous PrivateVector.
 * array_from_vector turns such a vector into a result without copying, its storage passing to a
 * BufferOwner that is the array's base. extract_output checks an array that is to be written in
 * place. NumPy's API table must be filled before other PyArray_ calls, so the functions that take
 * or make array objects do that first.
 */
#include "interpreter/numpy_boundary.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/allocation.hpp"
#include "interpreter/arguments.hpp"
#include "interpreter/object_lifetime.hpp"
#include "common/storage_pool.hpp"
#include "kernels/numeric_kernels.hpp"

// NumPy's API table is filled in by ensure_numpy_api() below, on first use rather than at import.
#include <numpy/arrayobject.h>

namespace kestrabel::interpreter {
namespace {

constexpr std::string_view kExpectedArray = "one-dimensional ndarray of the expected dtype";
// Both element types, uint64 and float64, have this size, so storage and byte ranges are computed
// alike for them.
constexpr std::size_t kElementSize = 8;

// Fills NumPy's API table from the _ARRAY_API capsule of its core multiarray module, whose
// location depends on the installed major version. Requires the interpreter lock.
void ensure_numpy_api() {
  static std::atomic<bool> ready{false};
  // Pairs with the release store at the end: a thread that reads true also sees the table pointer.
  // Importing may let another thread run, so two can get past this line; they then store the same
  // table.
  if (ready.load(std::memory_order_acquire)) return;
  // Does not return, as internal_failure throws; the code after each check relies on that when it
  // uses the pointer just tested.
  auto fail = [](const std::string& detail) {
    std::string message = "Failed to access NumPy array API capsule";
    if (!detail.empty()) message += ": " + detail;
    if (PyErr_Occurred()) {
      PyRef t, v, tb;
      PyObject *pt, *pv, *ptb;
      // Takes the error out before PyObject_Str is called, which must not run with an exception
      // set.
      PyErr_Fetch(&pt, &pv, &ptb);
      t = PyRef::steal(pt), v = PyRef::steal(pv), tb = PyRef::steal(ptb);
      if (v) {
        if (PyRef text = PyRef::steal(PyObject_Str(v.get()))) {
          Py_ssize_t size = 0;
          if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
            message += " (" + std::string(utf8, static_cast<std::size_t>(size)) + ")";
          }
        }
      }
      PyErr_Clear();
    }
    internal_failure(std::move(message));
  };
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) fail("cannot import numpy");
  PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  Py_ssize_t size = 0;
  const char* text = version ? PyUnicode_AsUTF8AndSize(version.get(), &size) : nullptr;
  if (text == nullptr) fail("cannot read numpy.__version__");
  // strtol stops at the first character that is not a digit, so a version text starting with "2."
  // gives 2 and selects numpy._core, where the module lives from that major version on.
  const long major = std::strtol(text, nullptr, 10);
  const char* module_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  PyRef multiarray = PyRef::steal(PyImport_ImportModule(module_name));
  if (!multiarray) fail(std::string("cannot import ") + module_name);
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule || !PyCapsule_CheckExact(capsule.get())) fail("_ARRAY_API is not a capsule");
  // The name passed must match the capsule's own, and NumPy's capsule has none, hence null.
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) fail("empty capsule");
  // Must precede the version query below, which is itself called through this table.
  PyArray_API = static_cast<void**>(table);
  if (PyArray_GetNDArrayCVersion() > NPY_ABI_VERSION) fail("unsupported NumPy ABI version");
#if NPY_ABI_VERSION >= 0x02000000
  // Headers of the 2.x ABI read this variable at run time to choose between the struct layouts of
  // NumPy 1 and 2.
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
#endif
  // The capsule's table lives as long as NumPy, which is never unloaded.
  ready.store(true, std::memory_order_release);
}

// Returns a borrowed pointer: the reference from the first lookup stays in the static for good.
// The statics have no synchronisation of their own, so the interpreter lock must be held.
PyArray_Descr* descriptor(ElementType type) {
  static PyArray_Descr* uint64_descr = nullptr;
  static PyArray_Descr* float64_descr = nullptr;
  PyArray_Descr*& slot = type == ElementType::UInt64 ? uint64_descr : float64_descr;
  if (slot == nullptr) {
    // Type numbers 8 (NPY_ULONG, 64-bit on LP64) and 12 (NPY_DOUBLE).
    slot = PyArray_DescrFromType(type == ElementType::UInt64 ? NPY_ULONG : NPY_DOUBLE);
    if (slot == nullptr) api_call_failed();
  }
  return slot;
}

// The object that ultimately owns a view's memory: the end of its chain of array bases.
const void* memory_owner(PyArrayObject* array) {
  PyObject* current = reinterpret_cast<PyObject*>(array);
  while (true) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr) return current;
    // A base that is not an array ends the chain. For a result of array_from_vector and the views
    // made from it, that is the BufferOwner.
    if (!PyArray_Check(base)) return base;
    current = base;
  }
}

BorrowKey view_key(PyArrayObject* array) {
  const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
  const npy_intp n = PyArray_DIM(array, 0);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  // Without this case n - 1 would be -1 and an empty view would claim bytes it does not touch.
  if (n == 0) return BorrowKey{memory_owner(array), data, data};
  // Signed distance in bytes from the first element to the last. Five elements with stride -8 give
  // -32, so the range runs from data - 32 to data + 8, which is 40 bytes; three with stride 16
  // give 32, so it runs from data to data + 40.
  const npy_intp span = (n - 1) * stride;
  const std::uintptr_t begin = data + static_cast<std::uintptr_t>(std::min<npy_intp>(0, span));
  const std::uintptr_t end = data + static_cast<std::uintptr_t>(std::max<npy_intp>(0, span)) + kElementSize;
  return BorrowKey{memory_owner(array), begin, end};
}

// The owner of a result array's storage: no references to other objects, freed with the array.
struct BufferOwnerObject {
  PyObject_HEAD
  void* data;
  std::size_t length;
  // Counted in elements; zero means that `data` is the shared empty word, which must not be
  // released.
  std::size_t capacity;
  void (*release)(void* data, std::size_t length, std::size_t capacity);
};

void release_storage(void* data, std::size_t, std::size_t capacity) {
  if (capacity != 0) release_bulk(BulkBlock{data, capacity * kElementSize});
}

// Runs once the last array based on this owner is gone. The fields are read before the object
// holding them is freed.
void buffer_owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwnerObject*>(self);
  owner->release(owner->data, owner->length, owner->capacity);
  free_heap_instance(self);
}

PyType_Slot buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the storage of an array returned by kestrabel_kernels.")},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would have no `release` function,
// which the deallocator calls unconditionally.
PyType_Spec buffer_owner_spec = {
    "kestrabel_kernels.BufferOwner",
    sizeof(BufferOwnerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    buffer_owner_slots,
};

PyTypeObject* buffer_owner_type() {
  static std::atomic<PyObject*> cell{nullptr};
  PyResult<PyRef> type = create_once(cell, []() -> PyResult<PyRef> {
    PyObject* created = PyType_FromSpec(&buffer_owner_spec);
    if (created == nullptr) {
      PyErr_Print();
      internal_failure("failed to create type object for BufferOwner");
    }
    return PyRef::steal(created);
  });
  return reinterpret_cast<PyTypeObject*>(type.value().get());  // kept alive by the cell
}

}  // namespace

// Empty vectors point here instead of at null, because PyArray_NewFromDescr treats null data as a
// request to allocate memory of its own.
std::uint64_t* PrivateVector::empty_word() {
  alignas(64) static std::uint64_t word = 0;
  return &word;
}

PrivateVector::PrivateVector(std::size_t n) {
  if (n == 0) return;
  // Beyond this limit n * 8 would wrap around and a far too small block would be acquired.
  if (n > SIZE_MAX / kElementSize) allocation_failed(SIZE_MAX);
  const BulkBlock block = acquire_bulk(n * kElementSize);
  data_ = static_cast<std::uint64_t*>(block.data);
  size_ = n;
  // Taken from the block, not from n: the release multiplies it back into bytes, which gives the
  // block's size as long as that is a multiple of eight.
  capacity_ = block.bytes / kElementSize;
}

// Differs from the constructor in that a failed allocation comes back as a MemoryError value,
// which the caller can return to Python. A size too large to express in bytes is reported as
// SIZE_MAX.
PyResult<PrivateVector> PrivateVector::allocate(std::size_t n) {
  PrivateVector vector;
  if (n == 0) return vector;
  const BulkBlock block = n <= SIZE_MAX / kElementSize ? try_acquire_bulk(n * kElementSize) : BulkBlock{nullptr, 0};
  if (block.data == nullptr) {
    const unsigned long long bytes = n <= SIZE_MAX / kElementSize ? n * kElementSize : SIZE_MAX;
    return PyErrorValue::lazy(PyExc_MemoryError, "memory allocation of " + std::to_string(bytes) + " bytes failed");
  }
  vector.data_ = static_cast<std::uint64_t*>(block.data);
  vector.size_ = n;
  vector.capacity_ = block.bytes / kElementSize;
  return vector;
}

PrivateVector::PrivateVector(PrivateVector&& other) noexcept
    : data_(std::exchange(other.data_, empty_word())),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PrivateVector::~PrivateVector() {
  if (capacity_ != 0) release_bulk(BulkBlock{data_, capacity_ * kElementSize});
}

// Hands the storage to the caller and leaves the vector empty, so its destructor frees nothing.
// The capacity needed to free the storage must be read beforehand.
std::uint64_t* PrivateVector::release() {
  size_ = 0;
  capacity_ = 0;
  return std::exchange(data_, empty_word());
}

// The moved-from object gives up its registration, so that each acquire is matched by exactly one
// release.
ReadonlyArrayArg::ReadonlyArrayArg(ReadonlyArrayArg&& other) noexcept
    : array_(std::move(other.array_)), key_(other.key_), registered_(std::exchange(other.registered_, false)) {}

ReadonlyArrayArg::~ReadonlyArrayArg() {
  if (registered_) release_shared(key_);
}

PyResult<ReadonlyArrayArg> extract_array(PyObject* object, std::string_view name, ElementType type) {
  ensure_numpy_api();
  PyTypeObject* array_type = &PyArray_Type;
  const bool is_array = Py_TYPE(object) == array_type || PyType_IsSubtype(Py_TYPE(object), array_type);
  if (!is_array) return wrap_argument_error(name, conversion_error(object, kExpectedArray));
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* wanted = descriptor(type);
  PyArray_Descr* actual = PyArray_DESCR(array);
  // The pointer comparison settles the usual case; PyArray_EquivTypes admits other descriptors of
  // the same type but not a different byte order. Contiguity and alignment are not required,
  // unlike in extract_output, so readers must go by the stride.
  if (PyArray_NDIM(array) != 1 || (actual != wanted && !PyArray_EquivTypes(actual, wanted))) {
    return wrap_argument_error(name, conversion_error(object, kExpectedArray));
  }
  // Shared registrations never conflict, so this one cannot be refused (borrow_registry.hpp).
  const BorrowKey key = view_key(array);
  // Done after the last check: the ReadonlyArrayArg built next is what releases it, and a return
  // in between would leave the count raised.
  acquire_shared(key);
  return ReadonlyArrayArg(PyRef::borrow(object), key);
}

PyResult<PrivateVector> copy_to_vector(const ReadonlyArrayArg& arg) {
  auto* array = reinterpret_cast<PyArrayObject*>(arg.array());
  const auto n = static_cast<std::size_t>(PyArray_DIM(array, 0));
  PyResult<PrivateVector> allocated = PrivateVector::allocate(n);
  if (!allocated.ok() || n == 0) return allocated;
  PrivateVector& vector = allocated.value();
  const auto* data = static_cast<const unsigned char*>(PyArray_DATA(array));
  const npy_intp stride = PyArray_STRIDE(array, 0);
  // The copy runs with the lock held; in steps, so that Ctrl-C is seen during a long one.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  for (std::size_t begin = 0; begin < n; begin += kStep) {
    // Nonzero means that a signal handler raised, for example KeyboardInterrupt; the partly filled
    // vector is then freed on return.
    if (begin != 0 && PyErr_CheckSignals() != 0) return fetch_error();
    // The stride is in bytes and may be negative, hence the signed product. With stride 16 the
    // second step starts 1048576 * 16 = 16777216 bytes after the first element.
    kernels::gather_elements({data + static_cast<npy_intp>(begin) * stride, stride}, vector.words() + begin,
                    std::min(kStep, n - begin));
  }
  return allocated;
}

PyResult<PyRef> array_from_vector(PrivateVector vector, ElementType type) {
  ensure_numpy_api();
  PyTypeObject* owner_type = buffer_owner_type();
  const std::size_t n = vector.size();
  const std::size_t capacity = vector.capacity();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(owner_type, Py_tp_alloc));
  PyRef owner = PyRef::steal(alloc(owner_type, 0));
  if (!owner) {
    PyErr_Clear();
    internal_failure("Failed to create slice container for a result of " + std::to_string(n) + " elements");
  }
  // Given up only once the owner exists: until here the vector's destructor frees the storage if
  // something throws, afterwards the owner does. Nothing may fail before all four fields are set.
  void* data = vector.release();
  auto* fields = reinterpret_cast<BufferOwnerObject*>(owner.get());
  fields->data = data;
  fields->length = n;
  fields->capacity = capacity;
  fields->release = release_storage;

  PyArray_Descr* descr = descriptor(type);
  Py_INCREF(descr);  // PyArray_NewFromDescr steals a reference to the descriptor
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  npy_intp strides[1] = {static_cast<npy_intp>(kElementSize)};
  // NumPy neither copies nor frees memory passed in this way, so the array depends on the base set
  // below to keep it alive.
  PyRef array = PyRef::steal(
      PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) api_call_failed();
  // SetBaseObject takes over the owner reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) != 0) {
    api_call_failed();
  }
  return array;
}

// The view holds no reference, so it must not outlive `arg`. Its length counts elements, its
// stride bytes.
ArrayView array_view(const ReadonlyArrayArg& arg) {
  auto* array = reinterpret_cast<PyArrayObject*>(arg.array());
  return ArrayView{static_cast<const unsigned char*>(PyArray_DATA(array)),
                   static_cast<std::size_t>(PyArray_DIM(array, 0)), PyArray_STRIDE(array, 0)};
}

PyResult<OutputArrayArg> extract_output(PyObject* object, std::string_view name, ElementType type,
                                        std::size_t length) {
  ensure_numpy_api();
  const std::string prefix = "argument '" + std::string(name) + "': ";
  const char* dtype = type == ElementType::UInt64 ? "uint64" : "float64";
  PyTypeObject* array_type = &PyArray_Type;
  const bool is_array = Py_TYPE(object) == array_type || PyType_IsSubtype(Py_TYPE(object), array_type);
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* wanted = descriptor(type);
  // is_array has to be tested first, since the macros after it read the object as an array.
  if (!is_array || PyArray_NDIM(array) != 1 ||
      (PyArray_DESCR(array) != wanted && !PyArray_EquivTypes(PyArray_DESCR(array), wanted))) {
    return PyErrorValue::lazy(PyExc_TypeError,
                              prefix + "expected a one-dimensional numpy.ndarray of dtype " + dtype);
  }
  const auto n = static_cast<std::size_t>(PyArray_DIM(array, 0));
  if (n != length) {
    return PyErrorValue::lazy(PyExc_ValueError,
                              prefix + "has " + std::to_string(n) + " elements, expected " + std::to_string(length));
  }
  if (!PyArray_IS_C_CONTIGUOUS(array)) return PyErrorValue::lazy(PyExc_ValueError, prefix + "must be C-contiguous");
  if (!PyArray_ISALIGNED(array)) return PyErrorValue::lazy(PyExc_ValueError, prefix + "must be aligned");
  if (!PyArray_ISWRITEABLE(array)) return PyErrorValue::lazy(PyExc_ValueError, prefix + "is read-only");
  // The words are written through a uint64 pointer for float64 arrays too. The result holds a
  // reference to the array but, unlike an input, makes no entry in the borrow registry.
  return OutputArrayArg{PyRef::borrow(object), static_cast<std::uint64_t*>(PyArray_DATA(array)), n};
}

}  // namespace kestrabel::interpreter
