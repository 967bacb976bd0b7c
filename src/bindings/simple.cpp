// The Python class SimpleImputer: a fill value per column learned by fit (mean, median or most frequent; the most
// frequent level of a categorical column), written into the missing entries by transform.
#include "imputer/simple.hpp"

#include <iterator>
#include <string>

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

// Traits for the shared estimator templates, like MissForestBinding. This one supplies transform
// in place of impute and output, so the result is written straight into a NumPy array. It has no
// before_fit and no kStrictColumns flag.
struct SimpleBinding {
  using State = imputer::simple::SimpleImputer;
  // The names used for the class, its calls and the not-fitted message.
  static constexpr const char* kName = "SimpleImputer";
  static constexpr const char* kFit = "SimpleImputer.fit";
  static constexpr const char* kTransform = "SimpleImputer.transform";
  static constexpr const char* kNotFitted = "Imputer not fitted, please call fit first";
  // The converted input is only read, through input.view(). The result is a separate array.
  static constexpr Ownership kTransformInput = Ownership::borrow;
  // DataFrame categorical columns come in as level codes and go back out in fit's dtype.
  static constexpr ColumnPolicy kColumns{.categorical = true, .bool_levels = true};
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Simple;
  // The accepted names, matched exactly, and what each stands for.
  static constexpr const char* kStrategyNames[] = {"mean", "median", "most_frequent"};
  // The index that to_choice returns in names picks the strategy here: "median" gives index 1, so
  // Strategy::Median.
  static constexpr imputer::simple::Strategy kStrategies[] = {
      imputer::simple::Strategy::Mean, imputer::simple::Strategy::Median, imputer::simple::Strategy::MostFrequent};
  // Keeps both arrays the same length, so every index to_choice returns is in range for
  // kStrategies.
  static_assert(std::size(kStrategyNames) == std::size(kStrategies));
  // A Text parameter defaulting to "mean", limited to kStrategyNames.
  static inline const std::array<Param, 1> kParams = {{
      {"strategy", Param::Type::Text, false, std::string("mean"), 3, {kStrategyNames}},
  }};
  static PyType_Spec spec;

  // A name outside kStrategyNames is refused by to_choice before any State exists.
  static State construct(const std::array<PyObject*, 1>& arguments) {
    // An empty fills starts the imputer unfitted. fit is what gives it fill values.
    return State{.strategy = kStrategies[to_choice(arguments[0], "SimpleImputer", "strategy", kParams[0].choices)],
                 .fills = std::nullopt};
  }

  // The strategy governs what fit learns: a new one takes effect at the next fit, the learned fills stay.
  static void apply(State& state, State&& fresh, const std::array<bool, 1>&) { state.strategy = fresh.strategy; }

  // The Monitor is ignored, so fit reports no progress.
  static void fit(State& state, imputer::MatrixView input, const imputer::ColumnKinds& kinds, imputer::Monitor&) {
    state.fit(input, kinds);
  }

  // Fills a new array that owns its storage, handed back as the result kind (a frame's categorical columns rebuilt
  // from their codes). The array is made holding the lock and filled without it; nothing else sees it before the
  // call returns.
  static Ref transform(const State& state, Converted&& input, LongCall& call) {
    const imputer::MatrixView values = input.view();
    // Runs while the lock is held, before anything is allocated. A column mismatch is raised
    // without creating the output array.
    state.check_columns(values);
    double* filled = nullptr;
    // new_owned_array points filled at the new array's rows × cols float64 storage.
    Ref result = new_owned_array(values.rows, values.cols, filled);
    // The lambda touches only values and filled, not any Python object, so it can run without the
    // lock.
    call.run([&](imputer::Monitor&) { state.impute_into(values, filled); });
    // take_kind on an rvalue, so input is not used afterwards. An array input returns the array
    // itself, and a DataFrame input returns a rebuilt frame.
    return to_out(std::move(result), std::move(input).take_kind());
  }
};

// The shared estimator methods are added by with_estimator_methods to these two.
auto simple_methods = with_estimator_methods<SimpleBinding>({
    {"fit", as_cfunction(fit_method<SimpleBinding>), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, data, y=None)\n--\n\n"
     "Learns one fill value per column of data (a NumPy array, a DataFrame, or any table NumPy reads\n"
     "as real numbers): by strategy, the mean (the sum of the present entries divided by their\n"
     "count), the median or the most frequent value (ties to the smallest) of a numeric column, and\n"
     "the most frequent level of a categorical DataFrame column (category, bool, boolean or text;\n"
     "ties to the first level in the column's order). A column without a present entry, or a table\n"
     "without rows, gives NaN. A categorical column with more than 1000 levels is refused. y is\n"
     "ignored. Returns the imputer."},
    {"transform", as_cfunction(transform_method<SimpleBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"
     "Writes each column's fill value into its missing entries. An array gives a new C-contiguous\n"
     "float64 NumPy array, and may have any number of rows, fewer columns than fit saw (the first\n"
     "fill values are used) or more columns without NaN beyond the fitted ones. A DataFrame gives a\n"
     "DataFrame with its index and column index (see set_output), each categorical column in fit's\n"
     "dtype; it must carry the labels fit saw, in order, with the column kinds fit saw and no level\n"
     "fit did not see. Raises mirvo.NotFittedError before the first fit."},
});

// The shared read-only attributes, such as n_features_in_ and feature_names_in_.
auto simple_getset = with_estimator_getset<SimpleBinding>();

// The table ends with the {0, nullptr} entry that PyType_FromSpec requires.
PyType_Slot simple_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "SimpleImputer(strategy=\"mean\")\n--\n\n"
                    "Fills each missing entry with one value per column: its mean, median or most frequent\n"
                    "value, and for a categorical column its most frequent level.\n\n"
                    "strategy: \"mean\" (default), \"median\" or \"most_frequent\" (ties to the smallest value),\n"
                    "    for numeric columns; other names are refused with ValueError. A new strategy takes\n"
                    "    effect at the next fit.\n"
                    "A DataFrame's category, bool, boolean and text columns are categorical: each is filled\n"
                    "with its most frequent level in fit (ties to the first level in the column's order) and\n"
                    "comes back in fit's dtype. At most 1000 levels per column.\n"
                    "transform answers an array with a NumPy array and a DataFrame with a DataFrame. The\n"
                    "baseline every other imputer must beat; about the speed of a copy.\n\n"
                    "Learned (read-only): the fill values, n_features_in_, and feature_names_in_ after a\n"
                    "DataFrame fit.\n\n"
                    "Example:\n"
                    "    >>> import numpy as np, mirvo\n"
                    "    >>> X = np.array([[1.0, np.nan], [3.0, 4.0]])\n"
                    "    >>> mirvo.SimpleImputer().fit(X).transform(X)\n"
                    "    array([[1., 4.],\n"
                    "           [3., 4.]])")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<SimpleBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<SimpleBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<SimpleBinding>)},
    {Py_tp_methods, simple_methods.data()},
    {Py_tp_getset, simple_getset.data()},
    {0, nullptr},
};

}  // namespace

// The instance size is that of Object<SimpleBinding>. The immutable flag stops Python code from
// setting attributes on the class.
PyType_Spec SimpleBinding::spec = {
    "mirvo.SimpleImputer", sizeof(Object<SimpleBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    simple_slots,
};

// The module reaches the class through this function.
PyTypeObject* simple_imputer_type() { return type_object<SimpleBinding>(); }

}  // namespace bindings
