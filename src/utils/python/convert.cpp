// Input and output conversion; the only file of the module that uses the NumPy C API.
#include "utils/python/convert.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL mirvo_numpy_api
#include <numpy/arrayobject.h>

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "utils/python/errors.hpp"

namespace utils::python {

void init_numpy() {
  if (PyArray_ImportNumPyAPI() < 0) throw PythonError();
}

namespace {

// The native float64 descriptor, for the equivalence test of the direct route.
PyArray_Descr* native_float64() {
  static PyArray_Descr* descr = PyArray_DescrFromType(NPY_FLOAT64);
  return descr;
}

// `obj.shape` as a list of non-negative sizes.
std::vector<std::size_t> read_shape(PyObject* obj) {
  Ref shape = attr(obj, "shape");
  Ref items = Ref::steal(PySequence_Fast(shape.get(), "shape must be a sequence of integers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::size_t> sizes;
  sizes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::size_t size = PyLong_AsSize_t(PySequence_Fast_GET_ITEM(items.get(), i));
    if (size == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError();
    sizes.push_back(size);
  }
  return sizes;
}

[[noreturn]] void unsupported_type(const std::string& name) {
  raise(PyExc_TypeError,
        "Unsupported type: '" + name + "'. Supported types are: numpy.ndarray, pandas.DataFrame");
}

// Copies an aligned or unaligned strided 2-D block of native doubles into row-major order.
void copy_strided(const char* base, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, std::size_t rows,
                  std::size_t cols, bool swap_bytes, double* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    const char* row = base + static_cast<std::ptrdiff_t>(i) * row_stride;
    for (std::size_t j = 0; j < cols; ++j) {
      std::uint64_t bits;
      std::memcpy(&bits, row + static_cast<std::ptrdiff_t>(j) * col_stride, sizeof bits);
      if (swap_bytes) bits = __builtin_bswap64(bits);
      std::memcpy(out + i * cols + j, &bits, sizeof bits);
    }
  }
}

// Route A: an ndarray subclass instance of two dimensions whose element type is native float64.
Converted from_float64_array(PyObject* data, Ownership ownership) {
  auto* array = reinterpret_cast<PyArrayObject*>(data);
  const npy_intp* dims = PyArray_DIMS(array);
  const auto rows = static_cast<std::size_t>(dims[0]);
  const auto cols = static_cast<std::size_t>(dims[1]);
  const std::size_t size = imputer::Matrix::checked_size(rows, cols);
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array);
  if (contiguous && ownership == Ownership::borrow && size != 0)
    return Converted(Ref::borrow(data), static_cast<const double*>(PyArray_DATA(array)), rows, cols);
  std::vector<double> values(size);
  if (size != 0) {
    if (contiguous) {
      std::memcpy(values.data(), PyArray_DATA(array), size * sizeof(double));
    } else {
      const npy_intp* strides = PyArray_STRIDES(array);
      copy_strided(static_cast<const char*>(PyArray_DATA(array)), strides[0], strides[1], rows, cols, false,
                   values.data());
    }
  }
  return Converted(imputer::Matrix(rows, cols, std::move(values)), ArrayKind{});
}

bool equals(PyObject* str, const char* text) {
  return PyUnicode_Check(str) && PyUnicode_CompareWithASCIIString(str, text) == 0;
}

// A new reference from a call into a misbehaving frame: its failure is an internal error whose
// message is `what` (the Python exception is dropped).
Ref or_internal_error(PyObject* result, const char* what) {
  if (result == nullptr) {
    PyErr_Clear();
    throw imputer::InternalError(what);
  }
  return Ref::steal(result);
}

}  // namespace

std::vector<double> read_via_buffer(PyObject* source, std::size_t rows, std::size_t cols) {
  const BufferView buffer(source, PyBUF_FULL_RO);
  // A float of 8 bytes, native or with an explicit byte-order prefix.
  const char* format = buffer->format == nullptr ? "B" : buffer->format;
  bool swap_bytes = false;
  bool is_double = false;
  if (format[0] == 'd' && format[1] == '\0') {
    is_double = true;
  } else if (format[1] == 'd' && format[2] == '\0') {
    switch (format[0]) {
      case '@':
      case '=':
        is_double = true;
        break;
      case '<':
        is_double = true;
        swap_bytes = std::endian::native != std::endian::little;
        break;
      case '>':
      case '!':
        is_double = true;
        swap_bytes = std::endian::native != std::endian::big;
        break;
      default:
        break;
    }
  }
  const auto address = reinterpret_cast<std::uintptr_t>(buffer->buf);
  if (!is_double || buffer->itemsize != 8 || address % alignof(double) != 0)
    raise(PyExc_BufferError, "buffer contents are not compatible with 64-bit floats or insufficiently aligned (format '" +
                                 std::string(format) + "', item size " + std::to_string(buffer->itemsize) + ")");
  if (buffer->ndim != 2) raise(PyExc_ValueError, "Expected a 2-dimensional array");

  const std::size_t size = imputer::Matrix::checked_size(rows, cols);
  const auto buffer_rows = static_cast<std::size_t>(buffer->shape[0]);
  const auto buffer_cols = static_cast<std::size_t>(buffer->shape[1]);
  if (buffer_rows * buffer_cols != size)
    raise(PyExc_BufferError, "buffer holds " + std::to_string(buffer_rows * buffer_cols) + " elements, expected " +
                                 std::to_string(size));
  std::vector<double> values(size);
  if (size == 0) return values;
  if (buffer->suboffsets != nullptr && (buffer->suboffsets[0] >= 0 || buffer->suboffsets[1] >= 0))
    raise(PyExc_BufferError, "indirect buffers are not supported");
  // Row-major order of the buffer itself; a buffer of another shape with the same element
  // count is read the same way.
  if (!swap_bytes && PyBuffer_IsContiguous(&*buffer, 'C'))
    std::memcpy(values.data(), buffer->buf, size * sizeof(double));
  else
    copy_strided(static_cast<const char*>(buffer->buf), buffer->strides[0], buffer->strides[1], buffer_rows,
                 buffer_cols, swap_bytes, values.data());
  return values;
}

bool check_for_strs(PyObject* frame) {
  Ref dtypes = or_internal_error(PyObject_GetAttrString(frame, "dtypes"), "dtypes attr not found");
  Ref iterator = or_internal_error(PyObject_GetIter(dtypes.get()), "No dtypes found.");
  while (PyObject* item_ptr = PyIter_Next(iterator.get())) {
    Ref dtype = Ref::steal(item_ptr);
    Ref kind = or_internal_error(PyObject_GetAttrString(dtype.get(), "kind"), "kind attr not found");
    Ref name = or_internal_error(PyObject_GetAttrString(dtype.get(), "name"), "name attr not found");
    if (!PyUnicode_Check(kind.get())) throw imputer::InternalError("kind attr is not a string");
    if (!PyUnicode_Check(name.get())) throw imputer::InternalError("name attr is not a string");
    if (equals(kind.get(), "O") || equals(name.get(), "string")) return true;
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw imputer::InternalError("No dtypes found.");
  }
  return false;
}

Converted pyany_to_vec(PyObject* data, Ownership ownership) {
  // A: a two-dimensional array of native 64-bit floats, subclasses included.
  if (PyArray_Check(data)) {
    auto* array = reinterpret_cast<PyArrayObject*>(data);
    if (PyArray_NDIM(array) == 2 && PyArray_EquivTypes(PyArray_DESCR(array), native_float64()))
      return from_float64_array(data, ownership);
  }

  // B: any other object whose type is called "ndarray" and that has two dimensions.
  const std::string name = type_name(data);
  if (name == "ndarray") {
    const std::vector<std::size_t> shape = read_shape(data);
    if (shape.size() == 2) {
      Ref dtype = attr(data, "dtype");
      Ref dtype_name = attr(dtype.get(), "name");
      if (equals(dtype_name.get(), "object")) raise(PyExc_TypeError, "Provide a way to encode String!");
      std::vector<double> values = read_via_buffer(data, shape[0], shape[1]);
      return Converted(imputer::Matrix(shape[0], shape[1], std::move(values)), ArrayKind{});
    }
  }

  // C: a pandas DataFrame, subclasses included.
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  Ref frame_type = attr(pandas.get(), "DataFrame");
  const int is_frame = PyObject_IsInstance(data, frame_type.get());
  if (is_frame < 0) throw PythonError();
  if (is_frame == 0) unsupported_type(name);

  const std::vector<std::size_t> shape = read_shape(data);
  if (shape.size() < 2)
    throw imputer::InternalError("index out of range: the frame's shape has " + std::to_string(shape.size()) +
                                 " entries");
  const std::size_t rows = shape[0], cols = shape[1];

  FrameKind kind;
  Ref labels = attr(data, "columns");
  Ref iterator = or_internal_error(PyObject_GetIter(labels.get()), "no items found!");
  while (PyObject* label_ptr = PyIter_Next(iterator.get())) {
    Ref label = Ref::steal(label_ptr);
    kind.columns.push_back(or_internal_error(PyObject_Str(label.get()), "Failed str conversion"));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw imputer::InternalError("no items found!");
  }

  if (check_for_strs(data)) raise(PyExc_TypeError, "No String Encoding passed");

  Ref to_numpy = attr(data, "to_numpy");
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  Ref float64 = Ref::steal(PyUnicode_FromString("float64"));
  if (PyDict_SetItemString(kwargs.get(), "dtype", float64.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "copy", Py_False) < 0)
    throw PythonError();
  Ref values_object = Ref::steal(PyObject_Call(to_numpy.get(), no_args.get(), kwargs.get()));
  std::vector<double> values = read_via_buffer(values_object.get(), rows, cols);
  return Converted(imputer::Matrix(rows, cols, std::move(values)), std::move(kind));
}

namespace {

// A float64 array of rows x cols over `data`, whose base object is `owner` (a capsule that frees
// the storage). Nothing is copied; the owner's reference passes to the array.
Ref array_over(Ref owner, double* data, std::size_t rows, std::size_t cols) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* array = PyArray_SimpleNewFromData(2, dims, NPY_FLOAT64, data);
  if (array == nullptr) {
    PyErr_Clear();
    throw imputer::InternalError("NumPy could not create the result array");
  }
  Ref result = Ref::steal(array);
  // PyArray_SetBaseObject takes over the reference to the owner, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(result.get()), owner.release()) < 0)
    throw PythonError();
  return result;
}

Ref empty_array(std::size_t rows, std::size_t cols) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* empty = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
  if (empty == nullptr) {
    PyErr_Clear();
    throw imputer::InternalError("NumPy could not create the result array");
  }
  return Ref::steal(empty);
}

}  // namespace

Ref wrap_matrix(imputer::Matrix&& matrix) {
  if (matrix.size() == 0) return empty_array(matrix.rows, matrix.cols);
  auto* storage = new std::vector<double>(std::move(matrix.values));
  PyObject* capsule = PyCapsule_New(storage, "mirvo.matrix", [](PyObject* self) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(self, "mirvo.matrix"));
  });
  if (capsule == nullptr) {
    delete storage;
    throw PythonError();
  }
  return array_over(Ref::steal(capsule), storage->data(), matrix.rows, matrix.cols);
}

Ref new_owned_array(std::size_t rows, std::size_t cols, double*& data) {
  const std::size_t size = imputer::Matrix::checked_size(rows, cols);
  data = nullptr;
  if (size == 0) return empty_array(rows, cols);
  // Not zeroed: the caller writes every entry. Large tables are laid on huge pages where the
  // system offers them, which saves most of the page faults of touching fresh memory.
  constexpr std::size_t kHugePage = std::size_t{1} << 21;
  const std::size_t bytes = size * sizeof(double);
  const bool huge = bytes >= 4 * kHugePage;
  const std::size_t alignment = huge ? kHugePage : 64;
  auto* storage = static_cast<double*>(std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment));
  if (storage == nullptr) throw std::bad_alloc();
  if (huge) madvise(storage, bytes, MADV_HUGEPAGE);  // advice only; failure changes nothing
  PyObject* capsule = PyCapsule_New(storage, "mirvo.storage",
                                    [](PyObject* self) { std::free(PyCapsule_GetPointer(self, "mirvo.storage")); });
  if (capsule == nullptr) {
    std::free(storage);
    throw PythonError();
  }
  Ref result = array_over(Ref::steal(capsule), storage, rows, cols);
  data = storage;
  return result;
}

Ref arr_to_out(imputer::Matrix&& matrix, Out&& kind) {
  auto* frame = std::get_if<FrameKind>(&kind);
  if (frame == nullptr) return wrap_matrix(std::move(matrix));
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  Ref kwargs = Ref::steal(PyDict_New());
  Ref labels = Ref::steal(PyList_New(static_cast<Py_ssize_t>(frame->columns.size())));
  for (std::size_t j = 0; j < frame->columns.size(); ++j)
    PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(j), frame->columns[j].release());
  if (PyDict_SetItemString(kwargs.get(), "columns", labels.get()) < 0) throw PythonError();
  Ref frame_type = attr(pandas.get(), "DataFrame");
  Ref array = wrap_matrix(std::move(matrix));
  Ref args = Ref::steal(PyTuple_Pack(1, array.get()));
  return Ref::steal(PyObject_Call(frame_type.get(), args.get(), kwargs.get()));
}

}  // namespace utils::python
