// Conversion of Python tables into float matrices and of filled matrices back into Python objects.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "imputer/columns.hpp"
#include "imputer/matrix.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

// The result is a NumPy array.
struct ArrayKind {};
// The input was, or the result is, a DataFrame: its row index and column index objects themselves,
// and str() of each column label in order (the names a fit records and a transform checks).
struct FrameKind {
  Ref index;    // null for a result built from an array: pandas' default index
  Ref columns;
  std::vector<std::string> labels;
  // The form and levels of each column when one is categorical (the result's columns are built back from the
  // codes in their own dtypes); empty when every column is numeric.
  imputer::ColumnRecords forms;
};
using Out = std::variant<ArrayKind, FrameKind>;

// Another record of the same kind, sharing the frame's index and column index objects: for several results
// of one input.
inline Out copy_kind(const Out& kind) {
  if (const auto* frame = std::get_if<FrameKind>(&kind))
    return FrameKind{Ref::borrow(frame->index.get()), Ref::borrow(frame->columns.get()), frame->labels, frame->forms};
  return ArrayKind{};
}

// Whether the converted values must be an owned copy, or may be read in place from the
// caller's array for as long as the call runs.
enum class Ownership { own, borrow };

// The converted input: the table as a row-major matrix and the kind of object it came from.
class Converted {
 public:
  Converted(imputer::Matrix matrix, Out kind) : matrix_(std::move(matrix)), kind_(std::move(kind)) {}
  // Values read in place from `source`, a C-contiguous aligned float64 array kept alive here.
  Converted(Ref source, const double* data, std::size_t rows, std::size_t cols)
      : kind_(ArrayKind{}), source_(std::move(source)), borrowed_(data, rows, cols) {}

  std::size_t rows() const noexcept { return source_ ? borrowed_.rows : matrix_.rows; }
  std::size_t cols() const noexcept { return source_ ? borrowed_.cols : matrix_.cols; }
  imputer::MatrixView view() const noexcept { return source_ ? borrowed_ : imputer::MatrixView(matrix_); }
  // The values as an owned matrix (a copy only when they were borrowed).
  imputer::Matrix take() && { return source_ ? borrowed_.copy() : std::move(matrix_); }
  const Out& kind() const noexcept { return kind_; }
  Out take_kind() && { return std::move(kind_); }
  Out& kind_mut() noexcept { return kind_; }
  void set_kind(Out kind) { kind_ = std::move(kind); }

 private:
  imputer::Matrix matrix_;
  Out kind_;
  Ref source_;
  imputer::MatrixView borrowed_;
};

// Must run once, in the module's execution step, before any conversion.
void init_numpy();

// How a class reads the columns of a DataFrame.
struct ColumnPolicy {
  // Category and text columns are read as level codes; without it they are refused, naming the column.
  bool categorical = false;
  // bool and nullable boolean columns are read as the levels False and True; without it as the numbers 0 and 1.
  bool bool_levels = false;
};

// What a conversion of a DataFrame needs to know of the call.
struct FrameReading {
  const char* owner;  // the class, for messages
  ColumnPolicy policy;
  // The forms and levels fit learned, at transform (null at fit): levels are matched by value, and a column of
  // another form than fit's is refused.
  const imputer::ColumnRecords* fitted = nullptr;
};

// Converts `data` (borrowed, never modified): a 2-D float64 ndarray directly, a pandas DataFrame
// through `to_numpy`, anything else NumPy reads as a 2-D table of real numbers through a cast to
// float64. Complex, date-time, sparse and text input, and tables of other dimensions, are refused.
// A DataFrame with a categorical or object column (as `reading` says; numbers only without it) is read
// column by column: numbers as float64, a categorical column as the codes of its levels, NaN where missing
// (NaN, None, pd.NA or a missing category), its form and levels recorded in the FrameKind.
Converted pyany_to_vec(PyObject* data, Ownership ownership = Ownership::own, const FrameReading* reading = nullptr);

// True when `data` is a pandas DataFrame (pandas is not imported for it).
bool is_frame(PyObject* data);

// The column count of a 2-D NumPy array, or nothing for any other object (read, not converted).
std::optional<std::size_t> array_width(PyObject* data);

// The frame's row index, column index and label texts, without converting its values.
FrameKind frame_kind(PyObject* frame);

// A new str from a label text of frame_kind (surrogates pass through).
Ref label_text(const std::string& text);

// A new 1-D NumPy array of dtype object holding `names` as str.
Ref names_array(const std::vector<std::string>& names);

// The module `name` when something has imported it already, else null (borrowed).
PyObject* imported(const char* name);

// An array of any number of dimensions as NumPy reads it as float64: its shape and its values in row-major
// order (an owned copy).
struct FloatArray {
  std::vector<std::size_t> shape;
  std::vector<double> values;
};

// Reads `data` (borrowed, never modified) as float64 for the argument `parameter` of `function`: an ndarray,
// nested lists, numbers or anything else NumPy reads as real numbers. Complex, date-time and text values are
// refused with TypeError, and NumPy's own error for what it cannot read as numbers is passed on, both naming the
// argument.
FloatArray to_float_array(PyObject* data, const char* function, const char* parameter);

// A new 1-D float64 array holding a copy of `values`.
Ref new_vector(std::span<const double> values);

// A new C-contiguous writeable float64 array that owns the matrix's storage; nothing is copied.
Ref wrap_matrix(imputer::Matrix&& matrix);

// A new C-contiguous writeable float64 array of rows x cols whose storage (uninitialised, for the
// caller to fill through `data`) is owned by its base object.
Ref new_owned_array(std::size_t rows, std::size_t cols, double*& data);

// `array` (a new float64 array) as the result kind: itself, or a new DataFrame over it with the
// recorded index (pandas' default when null) and column index; with recorded forms, each categorical
// column is built back from its codes in its own dtype.
Ref to_out(Ref array, Out&& kind);

// The filled matrix as the result kind (see to_out).
Ref arr_to_out(imputer::Matrix&& matrix, Out&& kind);

}  // namespace utils::python
