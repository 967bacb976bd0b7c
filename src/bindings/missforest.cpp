// The Python class MissForest: per-column random forests answering in one pass from mean-filled predictors.
#include "imputer/missforest/model.hpp"

#include <string>

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

// Traits that the shared estimator templates (new_object, fit_method, transform_method,
// with_estimator_methods, repr_slot) are instantiated with: the names, the parameter table, the
// column policy, the serial tag and the static hooks construct, apply, before_fit, fit, impute and
// output.
struct MissForestBinding {
  using State = imputer::missforest::model::MissForest;
  // kName, kFit and kTransform name the class and its two calls for the templates. kNotFitted is
  // the text shown when transform comes before the first fit.
  static constexpr const char* kName = "MissForest";
  static constexpr const char* kFit = "MissForest.fit";
  static constexpr const char* kTransform = "MissForest.transform";
  static constexpr const char* kNotFitted = "Imputer not fitted, please call fit first";
  // transform converts its input with Ownership::borrow. impute only reads it through a MatrixView
  // and returns a separate Matrix, which output hands back.
  static constexpr Ownership kTransformInput = Ownership::borrow;
  // SimpleBinding has no such flag, and its transform accepts fewer or extra columns. This one's
  // docstring below requires exactly the fitted column count.
  static constexpr bool kStrictColumns = true;
  // DataFrame category, bool, boolean and text columns are read as categorical level codes rather
  // than refused.
  static constexpr ColumnPolicy kColumns{.categorical = true, .bool_levels = true};
  // The tag that marks saved state as belonging to this class.
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::MissForest;
  // Entries are in constructor order. That order must match the structured binding in construct
  // and the indices kSeed and kVerbose. seed's std::monostate default stands for None.
  static inline const std::array<Param, 5> kParams = {{
      {"n_trees", Param::Type::U64, false, std::uint64_t{15}},
      {"max_depth", Param::Type::U64, false, std::uint64_t{15}},
      {"min_samples_leaf", Param::Type::U64, false, std::uint64_t{5}},
      {"seed", Param::Type::OptionalU64, false, std::monostate{}},
      {"verbose", Param::Type::U64, false, std::uint64_t{0}, 2},
  }};
  // Positions of the parameters in kParams.
  static constexpr std::size_t kSeed = 3, kVerbose = 4;
  // The progress unit named for verbose output.
  static constexpr ProgressUnit kProgress{"forest", true};
  // Defined at namespace scope below, after the slot table it points to.
  static PyType_Spec spec;

  // Each argument arrives in kParams order. Each converter is given the class and parameter names,
  // so a refusal names the offending argument.
  static State construct(const std::array<PyObject*, 5>& arguments) {
    const auto [n_trees, max_depth, min_samples_leaf, seed, verbose] = arguments;
    // The converted value is dropped. Converting it still refuses a bad verbose at construction,
    // although State never receives it.
    to_u64(verbose, "MissForest", "verbose");  // read by each call
    // C++ leaves the evaluation order of constructor arguments unspecified. When several of these
    // arguments are bad, which one is reported first is not fixed.
    return State(to_u64(n_trees, "MissForest", "n_trees"), to_u64(max_depth, "MissForest", "max_depth"),
                 to_u64(min_samples_leaf, "MissForest", "min_samples_leaf"),
                 to_optional_u64(seed, "MissForest", "seed"));
  }

  // The growth settings take effect at the next fit (grown forests keep their own); a new seed,
  // None included, reseeds the generator as the constructor would.
  static void apply(State& state, State&& fresh, const std::array<bool, 5>& changed) {
    // Called unconditionally, so all three growth values are taken from fresh whether or not they
    // changed.
    state.set_growth(fresh.n_trees(), fresh.max_depth(), fresh.min_samples_leaf());
    // kSeed indexes the changed flags in kParams order. An untouched seed leaves the generator
    // where it is, so later fits keep their sequence.
    if (changed[kSeed]) state.adopt_rng(fresh);
  }

  // Every fit warns, before `data` is looked at; warnings turned into errors end it here.
  static void before_fit() {
    // PyErr_WarnEx returns a negative value when a warnings filter turns the warning into an
    // exception. Throwing PythonError then leaves that exception set, so fit ends before growing
    // anything.
    if (PyErr_WarnEx(PyExc_UserWarning, "MissForest is currently experimental and may produce unexpected results.",
                     1) < 0)
      throw PythonError();
  }

  // Categorical columns (their level codes) grow classification forests.
  static void fit(State& state, imputer::MatrixView input, const imputer::ColumnKinds& kinds,
                  imputer::Monitor& monitor) {
    // kinds carries, per column, whether it is categorical and its level count. monitor receives
    // the progress of the growth.
    state.fit(input, kinds, monitor);
  }

  static imputer::Matrix impute(const State& state, imputer::MatrixView input, imputer::Monitor& monitor) {
    // Reads the fitted state only (const). The answer is a new Matrix holding the present entries
    // and each forest's predictions for the missing ones.
    return state.impute(input, monitor);
  }

  static Ref output(imputer::Matrix&& filled, Converted&& input) {
    // take_kind is called on an rvalue, so input is not used afterwards. Its kind decides whether
    // the caller gets an array or a DataFrame with the input's index.
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

// The shared estimator methods are added by with_estimator_methods to these two. The "--" line in
// each docstring marks the signature Python's inspect reads.
auto missforest_methods = with_estimator_methods<MissForestBinding>({
    {"fit", as_cfunction(fit_method<MissForestBinding>), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, data, y=None)\n--\n\n"
     "Learns the column means and grows, for every column, a forest predicting it from the\n"
     "mean-filled other columns (a NumPy array, a DataFrame, or any table NumPy reads as real\n"
     "numbers). Every column needs a present value (ValueError otherwise). Warns UserWarning\n"
     "(experimental) first. y is ignored. Returns the imputer."},
    {"transform", as_cfunction(transform_method<MissForestBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"
     "Mean-fills data and asks each column's forest for its missing entries, in one pass; present\n"
     "entries are never changed. Any number of rows, the fitted column count (ValueError\n"
     "otherwise).\n"
     "Returns a new table and never modifies data. A DataFrame comes back as a DataFrame with the\n"
     "input's own index and column index objects (see set_output). A DataFrame must carry the\n"
     "labels fit saw, in the same order, when fit saw a DataFrame. Raises mirvo.NotFittedError\n"
     "before the first fit."},
});

// The shared read-only attributes, such as n_features_in_ and feature_names_in_.
auto missforest_getset = with_estimator_getset<MissForestBinding>();

// The table ends with the {0, nullptr} entry that PyType_FromSpec requires. The tp_doc signature
// line again feeds inspect.
PyType_Slot missforest_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MissForest(n_trees=15, max_depth=15, min_samples_leaf=5, seed=None, verbose=0)\n--\n\n"
                    "One random forest of regression trees per column, answering in one pass from the\n"
                    "mean-filled other columns.\n\n"
                    "n_trees: trees per column (default 15; 0 predicts nothing).\n"
                    "max_depth: depth limit of each tree (default 15).\n"
                    "min_samples_leaf: least bootstrap draws per leaf (default 5; 0 counts as 1).\n"
                    "seed: None (default; seeded from the operating system) or an integer, which makes the\n"
                    "    results identical on every run and with any number of threads.\n"
                    "verbose: 0 (default) silent; 1 a progress bar on standard error for calls that take\n"
                    "    more than about a second; 2 also a line per step.\n"
                    "Growth settings take effect at the next fit; a new seed reseeds at once.\n"
                    "A DataFrame's category, bool, boolean and text columns are imputed by classification\n"
                    "forests (Gini splits, majority leaves and votes, ties to the first level), serve as\n"
                    "predictors through their level codes, and come back in their own dtype.\n\n"
                    "Learned (read-only): the means and forests, n_features_in_, and feature_names_in_ after\n"
                    "a DataFrame fit.\n\n"
                    "Example:\n"
                    "    >>> import numpy as np, mirvo\n"
                    "    >>> X = np.array([[1.0, 2.0], [2.0, np.nan], [3.0, 6.0], [4.0, 8.0]])\n"
                    "    >>> mirvo.MissForest(n_trees=10, seed=0).fit(X).transform(X).shape\n"
                    "    (4, 2)")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<MissForestBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MissForestBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<MissForestBinding>)},
    {Py_tp_methods, missforest_methods.data()},
    {Py_tp_getset, missforest_getset.data()},
    {0, nullptr},
};

}  // namespace

// The instance size is that of Object<MissForestBinding>, with no variable-length items. The
// immutable flag stops Python code from setting attributes on the class.
PyType_Spec MissForestBinding::spec = {
    "mirvo.MissForest", sizeof(Object<MissForestBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    missforest_slots,
};

// The module reaches the class through this function.
PyTypeObject* missforest_type() { return type_object<MissForestBinding>(); }

}  // namespace bindings
