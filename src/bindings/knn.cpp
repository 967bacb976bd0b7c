// The Python class KnnImputer: fit keeps the donor table, transform fills from the nearest donors.
#include <cstdint>
#include <iterator>
#include <string>

#include "imputer/knn/model.hpp"
#include "imputer/pause.hpp"

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

// Static settings and hooks for the generic estimator templates; unlike ConstantBinding it
// supplies its own fit hook, sets kStrictColumns and reports progress in rows.
struct KnnBinding {
  using State = imputer::knn::KnnImputer;
  static constexpr const char* kName = "KnnImputer";
  static constexpr const char* kFit = "KnnImputer.fit";
  static constexpr const char* kTransform = "KnnImputer.transform";
  static constexpr const char* kNotFitted = "Imputer is not fitted";
  static constexpr Ownership kTransformInput = Ownership::borrow;
  static constexpr bool kStrictColumns = true;
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Knn;
  // The accepted names, matched exactly, and what each stands for.
  static constexpr const char* kMetricNames[] = {"nan_euclid", "expected_distance"};
  // Same order as kMetricNames: the position to_choice returns for a metric name selects the enum
  // value at that index.
  static constexpr imputer::knn::Metric kMetrics[] = {imputer::knn::Metric::NanEuclid,
                                                      imputer::knn::Metric::ExpectedDistance};
  static constexpr const char* kWeightNames[] = {"uniform", "distance"};
  static constexpr imputer::knn::Weights kWeights[] = {imputer::knn::Weights::Uniform,
                                                       imputer::knn::Weights::Distance};
  // Equal lengths make any index to_choice returns for a name list valid in the matching enum
  // array.
  static_assert(std::size(kMetricNames) == std::size(kMetrics) && std::size(kWeightNames) == std::size(kWeights));
  // Defaults are k=5, metric nan_euclid, weights uniform and verbose 0, and the name arrays double
  // as the choice lists construct checks against. The fifth field holds
  // imputer::serial::kOldestVersion for metric and weights and 2 for verbose.
  static inline const std::array<Param, 4> kParams = {{
      {"k", Param::Type::U64, false, std::uint64_t{5}},
      {"metric", Param::Type::Text, false, std::string("nan_euclid"), imputer::serial::kOldestVersion,
       {kMetricNames}},
      {"weights", Param::Type::Text, false, std::string("uniform"), imputer::serial::kOldestVersion,
       {kWeightNames}},
      {"verbose", Param::Type::U64, false, std::uint64_t{0}, 2},
  }};
  // Indices into kParams and into the argument array of construct; knn_set_k writes the stored
  // argument at kK, which is 0.
  static constexpr std::size_t kK = 0, kMetric = 1, kWeight = 2, kVerbose = 3;
  static constexpr ProgressUnit kProgress{"row", false};
  static PyType_Spec spec;

  static State construct(const std::array<PyObject*, 4>& arguments);

  // Every setting is read by transform, so new ones take effect at once; the donors stay.
  static void apply(State& state, State&& fresh, const std::array<bool, 4>&) {
    // changed is ignored and fitted_data is never touched, so set_params neither drops the donors
    // nor makes a fitted object unfitted.
    state.k = fresh.k;
    state.metric = fresh.metric;
    state.weights = fresh.weights;
  }

  // The values may be borrowed from the caller's array: the donor table is a copy of its own.
  // Copying comes first, so a failure leaves the previous donors in place.
  static void fit(State& state, imputer::MatrixView input, imputer::Monitor&) {
    // Example: a 0 by 3 input raises ValueError reading Found array with 0 sample(s) (shape=(0,
    // 3)) while a minimum of 1 is required.
    if (input.rows == 0)
      throw imputer::ValueError("Found array with 0 sample(s) (shape=(0, " + std::to_string(input.cols) +
                                ")) while a minimum of 1 is required.");
    imputer::pause_point();
    // input.copy() builds an owning Matrix before state.fit is entered, so nothing of the caller's
    // buffer is kept after the call.
    state.fit(input.copy());
  }

  // State is const here: transform reads k, metric, weights and the donors without changing them,
  // and the monitor is passed straight through.
  static imputer::Matrix impute(const State& state, imputer::MatrixView input, imputer::Monitor& monitor) {
    return state.transform(input, monitor);
  }

  static Ref output(imputer::Matrix&& filled, Converted&& input) {
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

KnnBinding::State KnnBinding::construct(const std::array<PyObject*, 4>& arguments) {
  // Arguments are converted in the order k, verbose, weights, metric, so the first one that fails
  // decides which error Python sees.
  const std::uint64_t count = to_u64(arguments[kK], "KnnImputer", "k");
  to_u64(arguments[kVerbose], "KnnImputer", "verbose");  // read by each call
  // The weighting first: a call with both names wrong reports the weighting.
  const std::size_t weights =
      to_choice(arguments[kWeight], "KnnImputer", "weights", kParams[kWeight].choices);
  const std::size_t metric = to_choice(arguments[kMetric], "KnnImputer", "metric", kParams[kMetric].choices);
  // fitted_data starts empty, so a newly constructed imputer stays unfitted until fit stores
  // donors.
  return State{.metric = kMetrics[metric], .weights = kWeights[weights], .k = count, .fitted_data = std::nullopt};
}

PyObject* knn_get_k(PyObject* self, void*) noexcept {
  // Shared access lets several readers run at once; the unsigned 64-bit k becomes a new Python int
  // whose reference the returned Ref owns.
  return guarded([&] {
    Object<KnnBinding>& object = checked_self<KnnBinding>(self, "KnnImputer.k");
    const SharedAccess access(object.access, KnnBinding::kName);
    return Ref::steal(PyLong_FromUnsignedLongLong(object.state.k));
  });
}

// The value is converted before access is taken: its __index__ may run Python code.
int knn_set_k(PyObject* self, PyObject* value, void*) noexcept {
  return guarded_status([&] {
    // A null value means del imputer.k, which is refused with AttributeError before anything else
    // happens.
    if (value == nullptr) raise(PyExc_AttributeError, "attribute 'k' of 'KnnImputer' objects cannot be deleted");
    const std::uint64_t k = to_u64(value, "KnnImputer.k", "k");
    // A value to_u64 rejects fails before self is checked or any access is taken, and leaves the
    // object exactly as it was.
    Object<KnnBinding>& object = checked_self<KnnBinding>(self, "KnnImputer.k");
    // Objects are destroyed in reverse order of declaration; declaring previous before access is
    // what makes its release come after the access ends.
    Ref previous;  // the argument it replaces, released once the access is
    const ExclusiveAccess access(object.access, KnnBinding::kName);
    object.state.k = k;
    // state.k and the stored argument at kK change together under one exclusive access, so the
    // object's recorded k argument stays in step with the value transform uses.
    previous = std::exchange(object.arguments[0], Ref::borrow(value));
  });
}

// fit and transform come from the shared templates instantiated for KnnBinding;
// with_estimator_methods adds the methods common to every estimator.
auto knn_methods = with_estimator_methods<KnnBinding>({
    {"fit", as_cfunction(fit_method<KnnBinding>), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, data, y=None)\n--\n\n"
     "Keeps a copy of data as the donor table (a NumPy array, a DataFrame, or any table NumPy\n"
     "reads as real numbers). A table without rows or without columns is refused (ValueError).\n"
     "y is ignored. Returns the imputer."},
    {"transform", as_cfunction(transform_method<KnnBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"
     "Fills each row's missing entries from its k nearest donors that have the column; any number\n"
     "of rows, the fitted column count (ValueError otherwise).\n"
     "Returns a new table and never modifies data. A DataFrame comes back as a DataFrame with the\n"
     "input's own index and column index objects (see set_output). A DataFrame must carry the\n"
     "labels fit saw, in the same order, when fit saw a DataFrame. Raises mirvo.NotFittedError\n"
     "before the first fit."},
});

// The 1 counts the extra entries: one property, k, served by knn_get_k and knn_set_k, with no
// closure pointer.
auto knn_getset = with_estimator_getset<KnnBinding, 1>({
    {"k", knn_get_k, knn_set_k,
     "The number of donors averaged per missing entry (0 takes one); a new k takes effect at the next\n"
     "transform. The same setting as the parameter k.",
     nullptr},
});

// Ends with {0, nullptr}, like every slot list given to a PyType_Spec.
PyType_Slot knn_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "KnnImputer(k=5, metric=\"nan_euclid\", weights=\"uniform\", verbose=0)\n--\n\n"
                    "Fills a row's missing entries from its k nearest rows of the fitted table.\n\n"
                    "k: donors averaged per missing entry (default 5; 0 takes one). Also a read/write property.\n"
                    "metric: \"nan_euclid\" (default; squared Euclidean distance over the coordinates both rows\n"
                    "    have, scaled up for the missing ones) or \"expected_distance\" (for columns scaled to\n"
                    "    [0, 1]).\n"
                    "weights: \"uniform\" (default; the plain mean of the donors' values) or \"distance\"\n"
                    "    (weights 1 / distance).\n"
                    "verbose: 0 (default) silent; 1 a progress bar on standard error for calls that take\n"
                    "    more than about a second; 2 also a line per step.\n"
                    "Other names are refused with ValueError. Every setting takes effect at the next transform.\n\n"
                    "Learned (read-only): the donor table, n_features_in_, and feature_names_in_ after a\n"
                    "DataFrame fit. Distances use raw values: standardise columns of different units first.\n\n"
                    "Example:\n"
                    "    >>> import numpy as np, mirvo\n"
                    "    >>> X = np.array([[1.0, 2.0], [1.1, np.nan], [5.0, 9.0]])\n"
                    "    >>> mirvo.KnnImputer(k=1).fit(X).transform(X)\n"
                    "    array([[1. , 2. ],\n"
                    "           [1.1, 2. ],\n"
                    "           [5. , 9. ]])")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<KnnBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<KnnBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<KnnBinding>)},
    {Py_tp_methods, knn_methods.data()},
    {Py_tp_getset, knn_getset.data()},
    {0, nullptr},
};

}  // namespace

// Registered as mirvo.KnnImputer with the same immutable-type flags as the other imputers.
PyType_Spec KnnBinding::spec = {
    "mirvo.KnnImputer", sizeof(Object<KnnBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, knn_slots,
};

// The accessor declared in bindings.hpp.
PyTypeObject* knn_imputer_type() { return type_object<KnnBinding>(); }

}  // namespace bindings
