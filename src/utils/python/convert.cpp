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

#include "utils/python/args.hpp"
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
  raise(PyExc_TypeError, "Unsupported type: '" + name +
                             "'. Supported types are: numpy.ndarray, pandas.DataFrame, and any table that NumPy "
                             "reads as a 2-D array of real numbers");
}

// repr() of `object`, for messages.
std::string repr_text(PyObject* object) {
  Ref text = Ref::steal(PyObject_Repr(object));
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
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
Converted from_float64_array(PyObject* data, Ownership ownership, Ref source) {
  auto* array = reinterpret_cast<PyArrayObject*>(data);
  const npy_intp* dims = PyArray_DIMS(array);
  const auto rows = static_cast<std::size_t>(dims[0]);
  const auto cols = static_cast<std::size_t>(dims[1]);
  const std::size_t size = imputer::Matrix::checked_size(rows, cols);
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array);
  if (contiguous && ownership == Ownership::borrow && size != 0)
    return Converted(std::move(source), static_cast<const double*>(PyArray_DATA(array)), rows, cols);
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

// str() of `label` as UTF-8; lone surrogates pass through so that label_text gives it back.
std::string label_string(PyObject* label) {
  Ref text = or_internal_error(PyObject_Str(label), "Failed str conversion");
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

// A DataFrame or a sparse matrix cannot exist before its library is imported, so neither is
// imported to recognise one. A module set to None in sys.modules counts as not imported.
PyObject* imported(const char* name) {
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), name);
  return module == Py_None ? nullptr : module;
}

Ref names_array(const std::vector<std::string>& names) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t j = 0; j < names.size(); ++j)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), label_text(names[j]).release());
  // PyArray_FromAny steals the descriptor's reference; the list of str gives one dimension.
  return Ref::steal(PyArray_FromAny(list.get(), PyArray_DescrFromType(NPY_OBJECT), 1, 1, 0, nullptr));
}

Ref label_text(const std::string& text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

std::optional<std::size_t> array_width(PyObject* data) {
  if (!PyArray_Check(data) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data)) != 2) return std::nullopt;
  return static_cast<std::size_t>(PyArray_DIMS(reinterpret_cast<PyArrayObject*>(data))[1]);
}

bool is_frame(PyObject* data) {
  PyObject* pandas = imported("pandas");
  if (pandas == nullptr) return false;
  Ref frame_type = attr(pandas, "DataFrame");
  const int result = PyObject_IsInstance(data, frame_type.get());
  if (result < 0) throw PythonError();
  return result == 1;
}

FrameKind frame_kind(PyObject* frame) {
  FrameKind kind{attr(frame, "index"), attr(frame, "columns"), {}};
  Ref iterator = or_internal_error(PyObject_GetIter(kind.columns.get()), "no items found!");
  while (PyObject* label_ptr = PyIter_Next(iterator.get())) {
    Ref label = Ref::steal(label_ptr);
    kind.labels.push_back(label_string(label.get()));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw imputer::InternalError("no items found!");
  }
  return kind;
}

namespace {

// Refuses a frame column that does not hold numbers, naming it, before any value is converted:
// date-times and durations would become their integer ticks (NaT the smallest integer), and
// text, objects and categories have no float value that is theirs.
void check_frame_columns(PyObject* frame, const FrameKind& kind) {
  Ref dtypes = or_internal_error(PyObject_GetAttrString(frame, "dtypes"), "dtypes attr not found");
  Ref iterator = or_internal_error(PyObject_GetIter(dtypes.get()), "No dtypes found.");
  Ref labels = Ref::steal(PySequence_Fast(kind.columns.get(), "the columns are not a sequence"));
  std::size_t j = 0;
  while (PyObject* item_ptr = PyIter_Next(iterator.get())) {
    Ref dtype = Ref::steal(item_ptr);
    Ref type_kind = or_internal_error(PyObject_GetAttrString(dtype.get(), "kind"), "kind attr not found");
    Ref name = or_internal_error(PyObject_GetAttrString(dtype.get(), "name"), "name attr not found");
    if (!PyUnicode_Check(type_kind.get())) throw imputer::InternalError("kind attr is not a string");
    if (!PyUnicode_Check(name.get())) throw imputer::InternalError("name attr is not a string");
    if (j >= static_cast<std::size_t>(PySequence_Fast_GET_SIZE(labels.get())))
      throw imputer::InternalError("the frame has more dtypes than columns");
    const auto column = [&] {
      return "column " + repr_text(PySequence_Fast_GET_ITEM(labels.get(), static_cast<Py_ssize_t>(j)));
    };
    const std::string dtype_name = utf8(name.get());
    if (equals(type_kind.get(), "M") || equals(type_kind.get(), "m"))
      raise(PyExc_TypeError, column() + " holds " + dtype_name +
                                 " values, which mirvo does not impute: drop it, or convert it to numbers first");
    if (equals(type_kind.get(), "O") || equals(type_kind.get(), "U") || equals(type_kind.get(), "S") ||
        dtype_name == "string" || dtype_name == "str")
      raise(PyExc_TypeError, column() + " holds " + dtype_name +
                                 " values, not numbers: convert it first, for instance with pd.to_numeric");
    ++j;
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw imputer::InternalError("No dtypes found.");
  }
}

// Refuses what NumPy would turn into floats wrongly or not at all, then reads the rest as
// float64: the array itself when it already is, else NumPy's cast of it (whose own TypeError or
// ValueError passes through for an object or text that is not a number).
Converted from_array(Ref array_object, Ownership ownership, const std::string& source_name) {
  auto* array = reinterpret_cast<PyArrayObject*>(array_object.get());
  const char kind = PyArray_DESCR(array)->kind;
  if (kind == 'c') raise(PyExc_ValueError, "Complex data not supported");
  if (kind == 'M' || kind == 'm')
    raise(PyExc_TypeError, std::string(kind == 'M' ? "Date-time" : "Time-delta") +
                               " data is not supported: mirvo imputes real numbers; convert it to numbers first");
  // NumPy would parse numerals held as text; a table of text is refused as a frame's text column is.
  if (kind == 'U' || kind == 'S')
    raise(PyExc_TypeError, "Text data is not supported: convert it to numbers first");
  const int ndim = PyArray_NDIM(array);
  if (ndim == 0 && kind == 'O') unsupported_type(source_name);
  if (ndim != 2) {
    std::string shape = "(";
    for (int d = 0; d < ndim; ++d)
      shape += std::to_string(PyArray_DIMS(array)[d]) + (ndim == 1 ? "," : d + 1 < ndim ? ", " : "");
    shape += ")";
    // One dimension gets scikit-learn's advice, in its words, which its checks look for.
    raise(PyExc_ValueError,
          "Expected a 2-D table, got a " + std::to_string(ndim) + "-D array of shape " + shape + "." +
              (ndim == 1 ? " Reshape your data either using array.reshape(-1, 1) if your data has a single feature "
                           "or array.reshape(1, -1) if it contains a single sample."
                         : ""));
  }
  if (PyArray_EquivTypes(PyArray_DESCR(array), native_float64()))
    return from_float64_array(array_object.get(), ownership, Ref::borrow(array_object.get()));
  // PyArray_FromAny steals the new reference to the descriptor.
  Ref cast = Ref::steal(PyArray_FromAny(array_object.get(), PyArray_DescrFromType(NPY_FLOAT64), 2, 2,
                                        NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST, nullptr));
  // The cast is this call's own: its storage can be read in place.
  return from_float64_array(cast.get(), Ownership::borrow, Ref::borrow(cast.get()));
}

}  // namespace

Converted pyany_to_vec(PyObject* data, Ownership ownership) {
  // A: a two-dimensional array of native 64-bit floats, subclasses included: read in place.
  if (PyArray_Check(data)) {
    auto* array = reinterpret_cast<PyArrayObject*>(data);
    if (PyArray_NDIM(array) == 2 && PyArray_EquivTypes(PyArray_DESCR(array), native_float64()))
      return from_float64_array(data, ownership, Ref::borrow(data));
  }

  // B: a pandas DataFrame, subclasses included, with numeric columns only.
  if (is_frame(data)) {
    FrameKind kind = frame_kind(data);
    check_frame_columns(data, kind);
    Ref to_numpy = attr(data, "to_numpy");
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref float64 = Ref::steal(PyUnicode_FromString("float64"));
    if (PyDict_SetItemString(kwargs.get(), "dtype", float64.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "copy", Py_False) < 0)
      throw PythonError();
    Ref values = Ref::steal(PyObject_Call(to_numpy.get(), no_args.get(), kwargs.get()));
    if (!PyArray_Check(values.get()))
      throw imputer::InternalError("the frame's to_numpy returned a " + type_name(values.get()) + ", not an array");
    // The values are an owned copy: pandas may hand out a view of storage that is not aligned
    // (a frame rebuilt from a pickle) or that other code may change while the imputer runs.
    Converted converted = from_array(std::move(values), Ownership::own, type_name(data));
    const std::vector<std::size_t> shape = read_shape(data);
    if (shape.size() != 2 || shape[0] != converted.rows() || shape[1] != converted.cols() ||
        kind.labels.size() != converted.cols())
      throw imputer::InternalError("the frame's to_numpy returned a table of another shape than the frame's");
    converted.set_kind(std::move(kind));
    return converted;
  }

  // C: a sparse matrix, which NumPy would wrap as one opaque object.
  if (PyObject* sparse = imported("scipy.sparse")) {
    Ref issparse = attr(sparse, "issparse");
    Ref is_sparse = Ref::steal(PyObject_CallOneArg(issparse.get(), data));
    if (PyObject_IsTrue(is_sparse.get()) == 1)
      raise(PyExc_TypeError, "Sparse input is not supported: densify it first, for instance with X.toarray()");
  }

  // D: any other array, and anything NumPy turns into one (nested lists, __array__, buffers).
  const std::string name = type_name(data);
  Ref array = Ref::steal(PyArray_FromAny(data, nullptr, 0, 0, 0, nullptr));
  return from_array(std::move(array), ownership, name);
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

FloatArray to_float_array(PyObject* data, const char* function, const char* parameter) {
  PyObject* read = PyArray_FromAny(data, nullptr, 0, 0, 0, nullptr);
  if (read == nullptr) rename_conversion_error(function, parameter);
  Ref array_object = Ref::steal(read);
  const char kind = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array_object.get()))->kind;
  // A forced cast would drop imaginary parts, read date-times as ticks and parse text: none is a real number here.
  const char* refused = nullptr;
  if (kind == 'c') refused = "complex";
  if (kind == 'M' || kind == 'm') refused = "date-time";
  if (kind == 'U' || kind == 'S') refused = "text";
  if (refused != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must hold real numbers, not %s values", function, parameter,
                 refused);
    throw PythonError();
  }
  // PyArray_FromAny steals the new reference to the descriptor.
  PyObject* cast = PyArray_FromAny(array_object.get(), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                   NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST, nullptr);
  if (cast == nullptr) rename_conversion_error(function, parameter);
  Ref owned_cast = Ref::steal(cast);
  auto* array = reinterpret_cast<PyArrayObject*>(cast);
  FloatArray out;
  for (int d = 0; d < PyArray_NDIM(array); ++d) out.shape.push_back(static_cast<std::size_t>(PyArray_DIMS(array)[d]));
  const auto* values = static_cast<const double*>(PyArray_DATA(array));
  out.values.assign(values, values + PyArray_SIZE(array));
  return out;
}

Ref new_vector(std::span<const double> values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  Ref array = Ref::steal(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
  if (!values.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                values.size() * sizeof(double));
  return array;
}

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

Ref to_out(Ref array, Out&& kind) {
  auto* frame = std::get_if<FrameKind>(&kind);
  if (frame == nullptr) return array;
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  Ref kwargs = Ref::steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "columns", frame->columns.get()) < 0) throw PythonError();
  if (frame->index && PyDict_SetItemString(kwargs.get(), "index", frame->index.get()) < 0) throw PythonError();
  Ref frame_type = attr(pandas.get(), "DataFrame");
  Ref args = Ref::steal(PyTuple_Pack(1, array.get()));
  return Ref::steal(PyObject_Call(frame_type.get(), args.get(), kwargs.get()));
}

Ref arr_to_out(imputer::Matrix&& matrix, Out&& kind) { return to_out(wrap_matrix(std::move(matrix)), std::move(kind)); }

}  // namespace utils::python
