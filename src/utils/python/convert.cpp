// Input and output conversion; the only file of the module that uses the NumPy C API.
#include "utils/python/convert.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL mirvo_numpy_api
#include <numpy/arrayobject.h>

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <optional>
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

using imputer::ColumnForm;

// A frame column as the scan found it: its form, its dtype object, and whether it holds objects (numbers held as
// Python objects cannot take the frame's own float conversion).
struct ColumnSource {
  ColumnForm form = ColumnForm::Numeric;
  Ref dtype;
  bool objects = false;
};

bool categorical(ColumnForm form) { return form != ColumnForm::Numeric; }

// The kind of a column that fit and transform must agree on. Bool and nullable boolean columns are one kind, and so
// are object and string-dtype text: fit and transform may give either of a pair.
enum class ColumnFamily { Numbers, Category, Bools, Text };

ColumnFamily family(ColumnForm form) {
  switch (form) {
    case ColumnForm::Numeric: return ColumnFamily::Numbers;
    case ColumnForm::Category: return ColumnFamily::Category;
    case ColumnForm::Bool:
    case ColumnForm::Boolean: return ColumnFamily::Bools;
    case ColumnForm::Text:
    case ColumnForm::TextDtype: return ColumnFamily::Text;
  }
  throw imputer::InternalError("a column form of no family");
}

const char* form_words(ColumnForm form) {
  switch (family(form)) {
    case ColumnFamily::Numbers: return "numbers";
    case ColumnFamily::Category: return "category values";
    case ColumnFamily::Bools: return "bool values";
    case ColumnFamily::Text: return "text values";
  }
  return "values";
}

// frame.iloc[:, j]: the column by position, so duplicate labels are no obstacle.
Ref column_at(PyObject* frame, std::size_t j) {
  Ref iloc = attr(frame, "iloc");
  Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
  Ref key = Ref::steal(Py_BuildValue("(On)", all.get(), static_cast<Py_ssize_t>(j)));
  return Ref::steal(PyObject_GetItem(iloc.get(), key.get()));
}

Ref pandas_module() { return Ref::steal(PyImport_ImportModule("pandas")); }

// An object column is numeric when every present value is a number, text when every one is a str; a mix of the
// two, or objects of other kinds, has no reading of its own.
ColumnForm object_form(PyObject* frame, std::size_t j, const std::string& column) {
  Ref pandas = pandas_module();
  Ref infer = attr(attr(attr(pandas.get(), "api").get(), "types").get(), "infer_dtype");
  Ref series = column_at(frame, j);
  Ref args = Ref::steal(PyTuple_Pack(1, series.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "skipna", Py_True));
  Ref inferred = Ref::steal(PyObject_Call(infer.get(), args.get(), kwargs.get()));
  const std::string name = utf8(inferred.get());
  if (name == "string") return ColumnForm::Text;
  // "empty": every entry is missing, which a numeric column may be.
  for (const char* numeric : {"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"})
    if (name == numeric) return ColumnForm::Numeric;
  raise(PyExc_TypeError, column + " holds objects of kind " + name +
                             ", neither all numbers nor all text: convert it to one of them first");
}

// The form of every column of `frame` as `reading` reads it, refusing, by the first such column's name, date-times
// and durations (they would become their integer ticks, NaT the smallest integer), object columns of mixed values,
// categorical columns where the class takes none, and at transform a column of another form than fit's. Nothing
// is converted yet.
std::vector<ColumnSource> scan_columns(PyObject* frame, const FrameKind& kind, const FrameReading& reading) {
  Ref dtypes = or_internal_error(PyObject_GetAttrString(frame, "dtypes"), "dtypes attr not found");
  Ref iterator = or_internal_error(PyObject_GetIter(dtypes.get()), "No dtypes found.");
  Ref labels = Ref::steal(PySequence_Fast(kind.columns.get(), "the columns are not a sequence"));
  const imputer::ColumnRecords* fitted = reading.fitted;
  std::vector<ColumnSource> sources;
  while (PyObject* item_ptr = PyIter_Next(iterator.get())) {
    Ref dtype = Ref::steal(item_ptr);
    const std::size_t j = sources.size();
    Ref type_kind = or_internal_error(PyObject_GetAttrString(dtype.get(), "kind"), "kind attr not found");
    Ref name = or_internal_error(PyObject_GetAttrString(dtype.get(), "name"), "name attr not found");
    if (!PyUnicode_Check(type_kind.get())) throw imputer::InternalError("kind attr is not a string");
    if (!PyUnicode_Check(name.get())) throw imputer::InternalError("name attr is not a string");
    if (j >= static_cast<std::size_t>(PySequence_Fast_GET_SIZE(labels.get())))
      throw imputer::InternalError("the frame has more dtypes than columns");
    const std::string column =
        "column " + repr_text(PySequence_Fast_GET_ITEM(labels.get(), static_cast<Py_ssize_t>(j)));
    const std::string dtype_name = utf8(name.get());
    if (equals(type_kind.get(), "M") || equals(type_kind.get(), "m"))
      raise(PyExc_TypeError, column + " holds " + dtype_name +
                                 " values, which mirvo does not impute: drop it, or convert it to numbers first");
    ColumnSource source{ColumnForm::Numeric, std::move(dtype), false};
    const bool text_dtype = dtype_name == "string" || dtype_name == "str" || dtype_name.starts_with("string[") ||
                            dtype_name.starts_with("large_string[");
    if (dtype_name == "category") {
      source.form = ColumnForm::Category;
    } else if (equals(type_kind.get(), "b") || dtype_name == "boolean") {
      if (reading.policy.bool_levels) source.form = dtype_name == "boolean" ? ColumnForm::Boolean : ColumnForm::Bool;
    } else if (text_dtype) {
      source.form = ColumnForm::TextDtype;
    } else if (equals(type_kind.get(), "O")) {
      source.form = object_form(frame, j, column);
      source.objects = true;
    } else if (equals(type_kind.get(), "U") || equals(type_kind.get(), "S")) {
      source.form = ColumnForm::Text;
      source.objects = true;
    }
    if (!reading.policy.categorical && categorical(source.form)) {
      const bool text = family(source.form) == ColumnFamily::Text;
      raise(PyExc_TypeError, column + " holds " + (text ? "text (" + dtype_name + ")" : dtype_name) +
                                 " values, which " + reading.owner +
                                 " does not impute: impute it with SimpleImputer or MissForest, or encode it as "
                                 "numbers first" +
                                 (text ? ", for instance with pd.to_numeric" : ", for instance with .cat.codes"));
    }
    if (fitted != nullptr && (fitted->empty() || fitted->size() == kind.labels.size())) {
      const ColumnForm learned = fitted->empty() ? ColumnForm::Numeric : (*fitted)[j].form;
      if (family(learned) != family(source.form))
        raise(PyExc_TypeError, column + " holds " + form_words(source.form) + ", but " + reading.owner +
                                   " was fitted on " + form_words(learned) + " in this column");
    }
    sources.push_back(std::move(source));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw imputer::InternalError("No dtypes found.");
  }
  if (fitted != nullptr && !fitted->empty() && fitted->size() != sources.size())
    throw imputer::ValueError("the table has " + std::to_string(sources.size()) + " columns, " + reading.owner +
                              " was fitted on " + std::to_string(fitted->size()));
  return sources;
}

// A Python value as a level; nothing for a value of another type.
std::optional<imputer::Level> level_of(PyObject* value) {
  if (PyBool_Check(value)) return imputer::Level(value == Py_True);
  if (PyUnicode_Check(value)) return imputer::Level(utf8(value));
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (integer == -1 && PyErr_Occurred()) throw PythonError();
    if (overflow != 0) return std::nullopt;
    return imputer::Level(static_cast<std::int64_t>(integer));
  }
  if (PyFloat_Check(value)) return imputer::Level(PyFloat_AS_DOUBLE(value));
  return std::nullopt;
}

// A level as a new Python value.
Ref level_object(const imputer::Level& level) {
  if (const auto* text = std::get_if<std::string>(&level)) return label_text(*text);
  if (const auto* flag = std::get_if<bool>(&level)) return Ref::borrow(*flag ? Py_True : Py_False);
  if (const auto* integer = std::get_if<std::int64_t>(&level)) return Ref::steal(PyLong_FromLongLong(*integer));
  return Ref::steal(PyFloat_FromDouble(std::get<double>(level)));
}

// `values.tolist()`: Python scalars in place of NumPy's.
Ref python_list(PyObject* values) {
  Ref list = Ref::steal(PyObject_CallMethod(values, "tolist", nullptr));
  if (!PyList_Check(list.get())) return Ref::steal(PySequence_List(list.get()));
  return list;
}

// `values` read as a C-contiguous 1-D array of `type` (a cast where it is of another).
Ref vector_of(PyObject* values, int type) {
  // PyArray_FromAny steals the descriptor's reference.
  return Ref::steal(PyArray_FromAny(values, PyArray_DescrFromType(type), 1, 1, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST,
                                    nullptr));
}

// Writes `column` as numbers into column j of the row-major `out`; missing entries (NaN, None, pd.NA) become NaN.
void read_numbers(PyObject* column, std::size_t j, std::size_t rows, std::size_t cols, double* out) {
  Ref to_numpy = attr(column, "to_numpy");
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref nan = Ref::steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s,s:O}", "dtype", "float64", "na_value", nan.get()));
  Ref values = vector_of(Ref::steal(PyObject_Call(to_numpy.get(), no_args.get(), kwargs.get())).get(), NPY_FLOAT64);
  auto* array = reinterpret_cast<PyArrayObject*>(values.get());
  if (static_cast<std::size_t>(PyArray_SIZE(array)) != rows)
    throw imputer::InternalError("a column of the frame has another length than the frame");
  const auto* data = static_cast<const double*>(PyArray_DATA(array));
  for (std::size_t i = 0; i < rows; ++i) out[i * cols + j] = data[i];
}

// Writes categorical `column` as the codes of `record`'s levels into column j of the row-major `out`, NaN where an
// entry is missing. At fit (`learn`) the levels are found first: a category column's declared categories in their
// order, False and True, or the sorted distinct values of a text column. Levels are matched by value, so a category
// dtype listing them in another order, or some of them, is read alike.
void read_levels(PyObject* column, const ColumnSource& source, imputer::ColumnRecord& record, bool learn,
                 const std::string& name, const char* owner, std::size_t j, std::size_t rows, std::size_t cols,
                 double* out) {
  Ref codes_object, local;  // each entry's position in `local`, -1 where missing
  if (source.form == ColumnForm::Category) {
    local = python_list(attr(source.dtype.get(), "categories").get());
    codes_object = attr(attr(column, "cat").get(), "codes");
  } else {
    Ref factorized = Ref::steal(PyObject_CallMethod(pandas_module().get(), "factorize", "(O)", column));
    if (!PyTuple_Check(factorized.get()) || PyTuple_GET_SIZE(factorized.get()) != 2)
      throw imputer::InternalError("pandas.factorize did not answer with (codes, uniques)");
    codes_object = Ref::borrow(PyTuple_GetItem(factorized.get(), 0));
    local = python_list(PyTuple_GetItem(factorized.get(), 1));
  }
  const auto local_count = static_cast<std::size_t>(PyList_GET_SIZE(local.get()));
  if (learn) {
    record.form = source.form;
    if (source.form == ColumnForm::Bool || source.form == ColumnForm::Boolean) {
      record.levels = {false, true};
    } else {
      if (local_count > imputer::kMaxLevels)
        throw imputer::ValueError(name + " has " + std::to_string(local_count) + " levels, more than the " +
                                  std::to_string(imputer::kMaxLevels) +
                                  " a categorical column may have: an identifier or free text is no category; drop "
                                  "it or encode it first");
      Ref ordered = Ref::steal(PySequence_List(local.get()));
      if (source.form == ColumnForm::Category) {
        record.ordered = PyObject_IsTrue(attr(source.dtype.get(), "ordered").get()) == 1;
      } else {
        if (PyList_Sort(ordered.get()) < 0) throw PythonError();
        if (source.form == ColumnForm::TextDtype) record.dtype = label_string(source.dtype.get());
      }
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ordered.get()); ++k) {
        PyObject* value = PyList_GET_ITEM(ordered.get(), k);
        std::optional<imputer::Level> level = level_of(value);
        if (!level || (family(source.form) == ColumnFamily::Text && !std::holds_alternative<std::string>(*level)))
          raise(PyExc_TypeError, name + " has a level of type " + type_name(value) + " (" + repr_text(value) +
                                     "): the levels of a categorical column must be text, bool, integer or float");
        record.levels.push_back(std::move(*level));
      }
    }
  }
  // The fitted code of each local level, -1 for one fit never saw.
  Ref codes_by_level = Ref::steal(PyDict_New());
  for (std::size_t k = 0; k < record.levels.size(); ++k) {
    Ref code = Ref::steal(PyLong_FromSize_t(k));
    if (PyDict_SetItem(codes_by_level.get(), level_object(record.levels[k]).get(), code.get()) < 0)
      throw PythonError();
  }
  std::vector<double> fitted_code(local_count, -1.0);
  for (std::size_t k = 0; k < local_count; ++k) {
    PyObject* code = PyDict_GetItemWithError(codes_by_level.get(), PyList_GET_ITEM(local.get(), k));
    if (code == nullptr && PyErr_Occurred()) throw PythonError();
    if (code != nullptr) fitted_code[k] = static_cast<double>(PyLong_AsSize_t(code));
  }
  Ref codes = vector_of(codes_object.get(), NPY_INT64);
  auto* array = reinterpret_cast<PyArrayObject*>(codes.get());
  if (static_cast<std::size_t>(PyArray_SIZE(array)) != rows)
    throw imputer::InternalError("a column of the frame has another length than the frame");
  const auto* data = static_cast<const std::int64_t*>(PyArray_DATA(array));
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t local_code = data[i];
    double& entry = out[i * cols + j];
    if (local_code < 0) {
      entry = std::numeric_limits<double>::quiet_NaN();
      continue;  // missing
    }
    if (static_cast<std::size_t>(local_code) >= local_count)
      throw imputer::InternalError("a categorical column holds a code beyond its categories");
    entry = fitted_code[static_cast<std::size_t>(local_code)];
    // Only a level that occurs is refused: a declared category without entries changes nothing.
    if (entry < 0.0)
      throw imputer::ValueError(name + " holds the level " +
                                repr_text(PyList_GET_ITEM(local.get(), static_cast<Py_ssize_t>(local_code))) +
                                ", which " + owner + " did not see in fit");
  }
}

// Reads a frame column by column: numbers as float64, categorical columns as level codes.
Converted from_columns(PyObject* frame, FrameKind kind, std::vector<ColumnSource>& sources,
                       const FrameReading& reading) {
  const std::vector<std::size_t> shape = read_shape(frame);
  if (shape.size() != 2 || shape[1] != sources.size() || kind.labels.size() != sources.size())
    throw imputer::InternalError("the frame's dtypes do not match its shape");
  const std::size_t rows = shape[0], cols = shape[1];
  imputer::Matrix matrix(rows, cols);
  Ref labels = Ref::steal(PySequence_Fast(kind.columns.get(), "the columns are not a sequence"));
  const bool learn = reading.fitted == nullptr;
  imputer::ColumnRecords records = learn ? imputer::ColumnRecords(cols) : *reading.fitted;
  for (std::size_t j = 0; j < cols; ++j) {
    Ref column = column_at(frame, j);
    if (!categorical(sources[j].form)) {
      read_numbers(column.get(), j, rows, cols, matrix.values.data());
      continue;
    }
    const std::string name =
        "column " + repr_text(PySequence_Fast_GET_ITEM(labels.get(), static_cast<Py_ssize_t>(j)));
    read_levels(column.get(), sources[j], records[j], learn, name, reading.owner, j, rows, cols,
                matrix.values.data());
  }
  const bool any = std::ranges::any_of(records, [](const imputer::ColumnRecord& r) { return categorical(r.form); });
  kind.forms = any ? std::move(records) : imputer::ColumnRecords{};
  return Converted(std::move(matrix), std::move(kind));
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

Converted pyany_to_vec(PyObject* data, Ownership ownership, const FrameReading* reading) {
  // A: a two-dimensional array of native 64-bit floats, subclasses included: read in place.
  if (PyArray_Check(data)) {
    auto* array = reinterpret_cast<PyArrayObject*>(data);
    if (PyArray_NDIM(array) == 2 && PyArray_EquivTypes(PyArray_DESCR(array), native_float64()))
      return from_float64_array(data, ownership, Ref::borrow(data));
  }

  // B: a pandas DataFrame, subclasses included: a numeric one through its own float conversion, one with a
  // categorical or object column column by column.
  if (is_frame(data)) {
    FrameKind kind = frame_kind(data);
    const FrameReading numbers{"this imputer", {}, nullptr};
    const FrameReading& how = reading != nullptr ? *reading : numbers;
    std::vector<ColumnSource> sources = scan_columns(data, kind, how);
    if (std::ranges::any_of(sources, [](const ColumnSource& c) { return categorical(c.form) || c.objects; }) ||
        (how.fitted != nullptr && !how.fitted->empty()))
      return from_columns(data, std::move(kind), sources, how);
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

namespace {

// Column j of the filled `array` (codes where categorical) as a new column of `record`'s form: numbers as float64,
// codes as their levels in fit's dtype. A code without a level is an internal error.
Ref rebuilt_column(PyObject* pandas, PyArrayObject* array, std::size_t j, const imputer::ColumnRecord& record) {
  const auto rows = static_cast<std::size_t>(PyArray_DIMS(array)[0]);
  const auto cols = static_cast<std::size_t>(PyArray_DIMS(array)[1]);
  const auto* values = static_cast<const double*>(PyArray_DATA(array));
  if (record.form == ColumnForm::Numeric) {
    npy_intp dims[1] = {static_cast<npy_intp>(rows)};
    Ref column = Ref::steal(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(column.get())));
    for (std::size_t i = 0; i < rows; ++i) out[i] = values[i * cols + j];
    return column;
  }
  const std::size_t levels = record.levels.size();
  std::vector<std::int64_t> codes(rows);
  bool missing = false;
  for (std::size_t i = 0; i < rows; ++i) {
    const double code = values[i * cols + j];
    if (std::isnan(code)) {
      codes[i] = -1;  // stays missing: a column without an observed value in fit has no fill
      missing = true;
      continue;
    }
    if (!(code >= 0.0 && code < static_cast<double>(levels)) || code != std::floor(code))
      throw imputer::InternalError("column " + std::to_string(j) + " was filled with " + std::to_string(code) +
                                   ", not the code of one of its " + std::to_string(levels) + " levels");
    codes[i] = static_cast<std::int64_t>(code);
  }
  std::vector<Ref> level_objects;
  level_objects.reserve(levels);
  for (const imputer::Level& level : record.levels) level_objects.push_back(level_object(level));
  if (record.form == ColumnForm::Category) {
    npy_intp dims[1] = {static_cast<npy_intp>(rows)};
    Ref code_array = Ref::steal(PyArray_SimpleNew(1, dims, NPY_INT64));
    if (rows != 0)
      std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(code_array.get())), codes.data(),
                  rows * sizeof(std::int64_t));
    Ref categories = Ref::steal(PyList_New(static_cast<Py_ssize_t>(levels)));
    for (std::size_t k = 0; k < levels; ++k)
      PyList_SET_ITEM(categories.get(), static_cast<Py_ssize_t>(k), Ref::borrow(level_objects[k].get()).release());
    Ref from_codes = attr(attr(pandas, "Categorical").get(), "from_codes");
    Ref args = Ref::steal(PyTuple_Pack(1, code_array.get()));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O}", "categories", categories.get(), "ordered",
                                          record.ordered ? Py_True : Py_False));
    return Ref::steal(PyObject_Call(from_codes.get(), args.get(), kwargs.get()));
  }
  Ref entries = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
  for (std::size_t i = 0; i < rows; ++i)
    PyList_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(i),
                    Ref::borrow(codes[i] < 0 ? Py_None : level_objects[static_cast<std::size_t>(codes[i])].get())
                        .release());
  // A bool column left with a missing entry can only be given back as nullable boolean.
  Ref dtype;
  switch (record.form) {
    case ColumnForm::Bool: dtype = Ref::steal(PyUnicode_FromString(missing ? "boolean" : "bool")); break;
    case ColumnForm::Boolean: dtype = Ref::steal(PyUnicode_FromString("boolean")); break;
    case ColumnForm::TextDtype: dtype = label_text(record.dtype); break;
    default: dtype = Ref::steal(PyUnicode_FromString("object")); break;
  }
  Ref pd_array = attr(pandas, "array");
  Ref args = Ref::steal(PyTuple_Pack(1, entries.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "dtype", dtype.get()));
  return Ref::steal(PyObject_Call(pd_array.get(), args.get(), kwargs.get()));
}

// A new DataFrame of the filled `array` whose categorical columns are built back from their codes. The columns are
// keyed by position while it is built, then given the recorded column index, so duplicate labels are kept.
Ref frame_with_levels(PyObject* pandas, Ref array, FrameKind& frame) {
  auto* values = reinterpret_cast<PyArrayObject*>(array.get());
  const auto cols = static_cast<std::size_t>(PyArray_DIMS(values)[1]);
  if (frame.forms.size() != cols)
    throw imputer::InternalError("the table has " + std::to_string(cols) + " columns but " +
                                 std::to_string(frame.forms.size()) + " column forms");
  Ref columns = Ref::steal(PyDict_New());
  for (std::size_t j = 0; j < cols; ++j) {
    Ref key = Ref::steal(PyLong_FromSize_t(j));
    if (PyDict_SetItem(columns.get(), key.get(), rebuilt_column(pandas, values, j, frame.forms[j]).get()) < 0)
      throw PythonError();
  }
  Ref kwargs = Ref::steal(PyDict_New());
  if (frame.index && PyDict_SetItemString(kwargs.get(), "index", frame.index.get()) < 0) throw PythonError();
  Ref args = Ref::steal(PyTuple_Pack(1, columns.get()));
  Ref result = Ref::steal(PyObject_Call(attr(pandas, "DataFrame").get(), args.get(), kwargs.get()));
  // Where str is pandas' default string dtype, the frame infers it for object text too: object is set again.
  Ref object_columns = Ref::steal(PyDict_New());
  for (std::size_t j = 0; j < cols; ++j) {
    if (frame.forms[j].form != ColumnForm::Text) continue;
    Ref key = Ref::steal(PyLong_FromSize_t(j));
    Ref object = Ref::steal(PyUnicode_FromString("object"));
    if (PyDict_SetItem(object_columns.get(), key.get(), object.get()) < 0) throw PythonError();
  }
  if (PyDict_GET_SIZE(object_columns.get()) != 0)
    result = Ref::steal(PyObject_CallMethod(result.get(), "astype", "(O)", object_columns.get()));
  // Set again after astype, which makes a new index object: the result holds the input's own.
  if (frame.index && PyObject_SetAttrString(result.get(), "index", frame.index.get()) < 0) throw PythonError();
  if (PyObject_SetAttrString(result.get(), "columns", frame.columns.get()) < 0) throw PythonError();
  return result;
}

}  // namespace

Ref to_out(Ref array, Out&& kind) {
  auto* frame = std::get_if<FrameKind>(&kind);
  if (frame == nullptr) return array;
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  if (!frame->forms.empty()) return frame_with_levels(pandas.get(), std::move(array), *frame);
  Ref kwargs = Ref::steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "columns", frame->columns.get()) < 0) throw PythonError();
  if (frame->index && PyDict_SetItemString(kwargs.get(), "index", frame->index.get()) < 0) throw PythonError();
  Ref frame_type = attr(pandas.get(), "DataFrame");
  Ref args = Ref::steal(PyTuple_Pack(1, array.get()));
  return Ref::steal(PyObject_Call(frame_type.get(), args.get(), kwargs.get()));
}

Ref arr_to_out(imputer::Matrix&& matrix, Out&& kind) { return to_out(wrap_matrix(std::move(matrix)), std::move(kind)); }

}  // namespace utils::python
