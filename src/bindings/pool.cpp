// The function pool and its result class PoolResult: Rubin's rules over the estimates of m imputations.
#include "imputer/pool.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "bindings/bindings.hpp"
#include "utils/python/frame.hpp"

namespace bindings {
namespace {

using namespace utils::python;
using imputer::pool::Pooled;

// The function name handed to the argument converters, so their messages say where they were
// raised.
constexpr const char* kPool = "pool";
// The same, for the conf_int method.
constexpr const char* kConfInt = "PoolResult.conf_int";

// The pooled quantities of every column, and whether they are answered as floats (1-D input) or as arrays.
struct PoolResultObject {
  // PyObject_HEAD must come first, so that a PyObject* of this type can be reinterpret_cast to
  // PoolResultObject in result_of.
  PyObject_HEAD
  Pooled pooled;
  // Set once in new_result from whether estimates was 1-D. Every getter and conf_int reads it.
  bool scalar;
};

// Carries only the spec, which is what type_object<> needs to build the type.
struct PoolResultBinding {
  static PyType_Spec spec;
};

// Valid only for objects made from PoolResultBinding::spec. Every slot and method here receives
// only such objects.
PoolResultObject& result_of(PyObject* self) { return *reinterpret_cast<PoolResultObject*>(self); }

// One value per column: a float for 1-D input, else a new float64 array of length k.
Ref column_values(std::span<const double> values, bool scalar) {
  // The float branch reads values[0] alone. With 1-D input k is 1, so this relies on every
  // per-column vector being non-empty.
  return scalar ? Ref::steal(PyFloat_FromDouble(values[0])) : new_vector(values);
}

// Instances are made only here, since the type has no tp_new and disallows instantiation.
Ref new_result(Pooled&& pooled, bool scalar) {
  PyTypeObject* type = type_object<PoolResultBinding>();
  // Goes through the type's own tp_alloc slot, so allocation and the free in result_dealloc come
  // from the same type.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // nitems 0, matching the itemsize 0 in the spec.
  PyObject* self = alloc(type, 0);
  // A failed allocation leaves Python's exception set. guarded turns the PythonError back into a
  // NULL return.
  if (self == nullptr) throw PythonError();
  // The allocator returns raw memory with no C++ object in it, so Pooled is constructed in place.
  // The std::destroy_at in result_dealloc pairs with this.
  new (&result_of(self).pooled) Pooled(std::move(pooled));
  result_of(self).scalar = scalar;
  return Ref::steal(self);
}

// Runs in order: destroy the C++ member, free the memory, then drop the reference that an instance
// of a heap type holds on its type.
void result_dealloc(PyObject* self) noexcept {
  // The type is read before freeing because self is gone afterwards. It is released last so that
  // the tp_free slot stays reachable.
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&result_of(self).pooled);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// The getters' closures point at these: each names the field of Pooled its attribute answers with.
using Field = std::vector<double> Pooled::*;
// The order must match the &fields[i] closures in result_getset. Swapping two entries would wire
// an attribute to the wrong quantity.
Field fields[] = {&Pooled::estimate, &Pooled::within, &Pooled::between, &Pooled::total,
                  &Pooled::std_error, &Pooled::riv,   &Pooled::df,      &Pooled::fmi};

PyObject* get_field(PyObject* self, void* closure) noexcept {
  return guarded([&] {
    const PoolResultObject& result = result_of(self);
    // Turns the closure back into the member pointer, then uses .* to pick that field's vector
    // from this result's Pooled.
    return column_values(result.pooled.*(*static_cast<const Field*>(closure)), result.scalar);
  });
}

PyObject* get_m(PyObject* self, void*) noexcept {
  // m is one count for the whole result, not a value per column, so it bypasses column_values.
  return guarded([&] { return Ref::steal(PyLong_FromSize_t(result_of(self).pooled.imputations)); });
}

PyObject* result_repr(PyObject* self) noexcept {
  return guarded([&] {
    const PoolResultObject& result = result_of(self);
    // Builds the same float-or-array values the attributes return. The Refs release them once the
    // text is made.
    const Ref estimate = column_values(result.pooled.estimate, result.scalar);
    const Ref std_error = column_values(result.pooled.std_error, result.scalar);
    const Ref df = column_values(result.pooled.df, result.scalar);
    // %R calls repr on each value. A failure there returns NULL, which guarded passes on as the
    // raised exception.
    return Ref::steal(PyUnicode_FromFormat("PoolResult(estimate=%R, std_error=%R, df=%R)", estimate.get(),
                                           std_error.get(), df.get()));
  });
}

PyObject* conf_int(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    // No argument is required, so level_arg is nullptr when level is not passed.
    const auto [level_arg] = bind_fast<1>(kConfInt, {"level"}, 0, args, nargs, kwnames);
    // The (0, 1) range is checked inside confidence_interval, which raises the ValueError the
    // docstring describes.
    const double level = level_arg == nullptr ? 0.95 : to_double(level_arg, kConfInt, "level");
    const PoolResultObject& result = result_of(self);
    // Per the docstring, df = 0 gives (-inf, inf) and a zero std_error gives (estimate, estimate).
    const imputer::pool::Interval interval = imputer::pool::confidence_interval(result.pooled, level);
    const Ref lower = column_values(interval.lower, result.scalar);
    const Ref upper = column_values(interval.upper, result.scalar);
    // PyTuple_Pack takes references of its own. The two Refs then release the ones made here.
    return Ref::steal(PyTuple_Pack(2, lower.get(), upper.get()));
  });
}

// The text of a NumPy shape, "(3,)" or "(3, 2)".
std::string shape_text(const std::vector<std::size_t>& shape) {
  // shape {3} gives "(3,)" and shape {3, 2} gives "(3, 2)". A 0-D shape gives "()".
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d)
    text += std::to_string(shape[d]) + (shape.size() == 1 ? "," : d + 1 < shape.size() ? ", " : "");
  return text + ")";
}

FloatArray table_argument(PyObject* value, const char* parameter) {
  // Accepts anything NumPy reads as float64. The dimension is checked afterwards.
  FloatArray table = to_float_array(value, kPool, parameter);
  // A 3-D input of shape (2, 2, 2) is refused as "... not 3-D of shape (2, 2, 2)". A plain number
  // arrives as "0-D of shape ()".
  if (table.shape.size() != 1 && table.shape.size() != 2)
    throw imputer::ValueError(std::string(parameter) + " must be 1-D (m,) or 2-D (m, k), not " +
                              std::to_string(table.shape.size()) + "-D of shape " + shape_text(table.shape));
  return table;
}

PyObject* pool_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    // Two positional arguments are required, and dfcom may be left out.
    const auto [estimates_arg, variances_arg, dfcom_arg] =
        bind_fast<3>(kPool, {"estimates", "variances", "dfcom"}, 2, args, nargs, kwnames);
    const FloatArray estimates = table_argument(estimates_arg, "estimates");
    const FloatArray variances = table_argument(variances_arg, "variances");
    // Whole shapes are compared, so estimates (3,) with variances (3, 1) is refused even though
    // both hold three numbers.
    if (variances.shape != estimates.shape)
      throw imputer::ValueError("variances has shape " + shape_text(variances.shape) + " and estimates " +
                                shape_text(estimates.shape) + "; there must be one variance per estimate");
    std::optional<double> dfcom;
    // An absent dfcom and None both leave the optional empty, which stands for infinitely many
    // degrees of freedom. Positivity is checked by pool.
    if (dfcom_arg != nullptr && dfcom_arg != Py_None) dfcom = to_double(dfcom_arg, kPool, "dfcom");

    const bool scalar = estimates.shape.size() == 1;
    // A 1-D input of shape (3,) becomes 3 rows by 1 column. The m ≥ 2 rule and the finiteness
    // checks are left to imputer::pool::pool.
    const std::size_t m = estimates.shape[0], k = scalar ? 1 : estimates.shape[1];
    // Both views read the flat values as m rows of k entries, one row per imputation.
    Pooled pooled = imputer::pool::pool(imputer::MatrixView(estimates.values.data(), m, k),
                                        imputer::MatrixView(variances.values.data(), m, k), dfcom);
    // The scalar flag travels with the result, so the attributes answer in the input's form.
    return new_result(std::move(pooled), scalar);
  });
}

// The closures point into fields, which lives at namespace scope, so the addresses outlast every
// instance. No setters are given, so every attribute is read-only.
PyGetSetDef result_getset[] = {
    {"estimate", get_field, nullptr, "q̄, the mean of the estimates.", &fields[0]},
    {"within", get_field, nullptr, "ū, the mean of the variances: the within-imputation variance.", &fields[1]},
    {"between", get_field, nullptr, "b, the sample variance of the estimates (divisor m - 1).", &fields[2]},
    {"total", get_field, nullptr, "t = ū + (1 + 1/m) b, the total variance.", &fields[3]},
    {"std_error", get_field, nullptr, "√t, the standard error of the pooled estimate.", &fields[4]},
    {"riv", get_field, nullptr, "(1 + 1/m) b / ū, the relative increase in variance due to the missing values.",
     &fields[5]},
    {"df", get_field, nullptr, "Barnard and Rubin's degrees of freedom (Rubin's (m - 1) / λ² without dfcom).",
     &fields[6]},
    {"fmi", get_field, nullptr, "(riv + 2 / (df + 3)) / (riv + 1), the fraction of missing information.",
     &fields[7]},
    {"m", get_m, nullptr, "The number of imputations pooled.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A NULL-terminated table holding the single method conf_int.
PyMethodDef result_methods[] = {
    {"conf_int", as_cfunction(conf_int), METH_FASTCALL | METH_KEYWORDS,
     "conf_int($self, level=0.95)\n--\n\n"
     "The two-sided confidence interval of each estimate, as a tuple (lower, upper):\n"
     "estimate ∓ q · std_error, q the (1 + level)/2 quantile of Student's t at df (the normal\n"
     "quantile where df is infinite). A df of 0 gives (-inf, inf); a std_error of 0 gives\n"
     "(estimate, estimate). Floats after 1-D input, arrays after 2-D input. level must lie in\n"
     "(0, 1) (ValueError otherwise)."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_new. Together with Py_TPFLAGS_DISALLOW_INSTANTIATION, calling
// mirvo.PoolResult() from Python raises, and instances come only from pool.
PyType_Slot result_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The pooled inference of mirvo.pool, one value per estimated quantity.\n\n"
                    "Attributes (read-only; floats after 1-D input, float64 arrays of length k after 2-D):\n"
                    "    estimate   q̄ = mean of the estimates\n"
                    "    within     ū = mean of the variances\n"
                    "    between    b = sample variance of the estimates (divisor m - 1)\n"
                    "    total      t = ū + (1 + 1/m) b\n"
                    "    std_error  √t\n"
                    "    riv        (1 + 1/m) b / ū\n"
                    "    df         degrees of freedom (see mirvo.pool)\n"
                    "    fmi        (riv + 2 / (df + 3)) / (riv + 1)\n"
                    "    m          the number of imputations (an int)\n\n"
                    "conf_int(level=0.95) gives the confidence intervals. Made by mirvo.pool only.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_methods, result_methods},
    {Py_tp_getset, result_getset},
    {0, nullptr},
};

}  // namespace

// DISALLOW_INSTANTIATION is the flag that backs the "Made by mirvo.pool only" line of the
// docstring.
PyType_Spec PoolResultBinding::spec = {
    "mirvo.PoolResult", sizeof(PoolResultObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, result_slots,
};

PyTypeObject* pool_result_type() { return type_object<PoolResultBinding>(); }

// Returned by value for the module's method table. pool_function ignores its first argument, the
// module.
PyMethodDef pool_method() {
  return {
      "pool", as_cfunction(pool_function), METH_FASTCALL | METH_KEYWORDS,
      "pool(estimates, variances, dfcom=None)\n--\n\n"
      "Pools the results of m >= 2 imputed data sets by Rubin's rules.\n\n"
      "estimates: the m estimates of one quantity, shape (m,), or of k quantities, shape (m, k), one\n"
      "row per imputation; any numbers NumPy reads as float64. variances: their squared standard\n"
      "errors, of the same shape. dfcom: the degrees of freedom of the complete-data analysis, or\n"
      "None for infinitely many (the same as float('inf')).\n\n"
      "Returns a mirvo.PoolResult holding, per quantity:\n"
      "    estimate   q̄ = mean of the estimates\n"
      "    within     ū = mean of the variances\n"
      "    between    b = sample variance of the estimates (divisor m - 1)\n"
      "    total      t = ū + (1 + 1/m) b;  std_error = √t\n"
      "    riv        (1 + 1/m) b / ū\n"
      "    df         Barnard and Rubin's (1999) degrees of freedom: with λ = (1 + 1/m) b / t,\n"
      "               ν_old = (m - 1) / λ², ν_obs = (dfcom + 1) / (dfcom + 3) · dfcom · (1 - λ),\n"
      "               df = ν_old ν_obs / (ν_old + ν_obs); Rubin's ν_old when dfcom is None\n"
      "    fmi        (riv + 2 / (df + 3)) / (riv + 1)\n"
      "as floats for 1-D input and float64 arrays of length k for 2-D input; conf_int(level)\n"
      "gives the confidence intervals from Student's t at df.\n\n"
      "Where the formulas meet 0/0 or ∞, the result is the limit, never NaN:\n"
      "    b = 0 (identical estimates): λ = 0, riv = 0, df = ν_obs, or inf when dfcom is None.\n"
      "    ū = 0 < b: riv = inf, λ = 1, fmi = 1; df = m - 1 without dfcom and 0 with it.\n"
      "    ū = b = 0: riv = 0, λ = 0, t = 0; df as for b = 0.\n"
      "    df = inf: fmi = riv / (riv + 1), and conf_int uses the normal quantile.\n"
      "    df = 0: conf_int gives (-inf, inf); std_error = 0: conf_int gives (q̄, q̄).\n"
      "    A between-variance beyond the largest float is inf (then riv = inf and λ = 1).\n\n"
      "Raises ValueError, naming the argument, for fewer than 2 imputations, shapes that differ,\n"
      "arrays that are not 1-D or 2-D, an estimate that is not finite, a variance that is negative\n"
      "or not finite, and a dfcom that is not positive (NaN included).\n\n"
      "Example:\n"
      "    >>> result = mirvo.pool([1.0, 2.0, 3.0], [0.5, 0.5, 0.5])\n"
      "    >>> result.estimate, result.between, result.df\n"
      "    (2.0, 1.0, 3.78125)\n"
      "    >>> lower, upper = result.conf_int(0.95)",
  };
}

}  // namespace bindings
