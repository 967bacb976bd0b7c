// Conversion of Python tables into float matrices and of filled matrices back into Python objects.
#pragma once

#include <Python.h>

#include <variant>
#include <vector>

#include "imputer/matrix.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

// The input was a NumPy array; the result is one too.
struct ArrayKind {};
// The input was a DataFrame; `columns` holds str() of each column label, in order.
struct FrameKind {
  std::vector<Ref> columns;
};
using Out = std::variant<ArrayKind, FrameKind>;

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

 private:
  imputer::Matrix matrix_;
  Out kind_;
  Ref source_;
  imputer::MatrixView borrowed_;
};

// Must run once, in the module's execution step, before any conversion.
void init_numpy();

// Converts `data` (borrowed, never modified): a 2-D float64 ndarray directly, another ndarray
// through its buffer, a pandas DataFrame through `to_numpy`; anything else is refused.
Converted pyany_to_vec(PyObject* data, Ownership ownership = Ownership::own);

// Reads a 2-D buffer of 64-bit floats (either byte order) into a row-major list.
std::vector<double> read_via_buffer(PyObject* source, std::size_t rows, std::size_t cols);

// True when some column of the frame holds strings (object, string or categorical columns).
bool check_for_strs(PyObject* frame);

// A new C-contiguous writeable float64 array that owns the matrix's storage; nothing is copied.
Ref wrap_matrix(imputer::Matrix&& matrix);

// A new C-contiguous writeable float64 array of rows x cols whose storage (uninitialised, for the
// caller to fill through `data`) is owned by its base object.
Ref new_owned_array(std::size_t rows, std::size_t cols, double*& data);

// The filled matrix in the caller's kind of object: an array, or a new DataFrame with the
// recorded column labels and a default index.
Ref arr_to_out(imputer::Matrix&& matrix, Out&& kind);

}  // namespace utils::python
