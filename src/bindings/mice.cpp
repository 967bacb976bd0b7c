// The Python class Mice: chained-equation imputation with least squares, ridge or predictive mean matching.
#include "imputer/mice/model.hpp"

#include <iterator>
#include <span>
#include <string>

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

struct MiceBinding {
  using State = imputer::mice::model::Mice;
  static constexpr const char* kName = "Mice";
  static constexpr const char* kFit = "Mice.fit";
  static constexpr const char* kTransform = "Mice.transform";
  static constexpr const char* kNotFitted = "Imputer is not fitted";
  static constexpr Ownership kTransformInput = Ownership::borrow;
  static constexpr bool kStrictColumns = true;
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Mice;
  // The accepted solver names, matched after lower-casing, and what each stands for; predictive mean
  // matching takes the first two as its inner regression.
  static constexpr const char* kSolverNames[] = {"linear", "ridge", "pmm"};
  static constexpr imputer::mice::backend::SolverKind kSolvers[] = {imputer::mice::backend::SolverKind::Linear,
                                                                     imputer::mice::backend::SolverKind::Ridge,
                                                                     imputer::mice::backend::SolverKind::Pmm};
  static_assert(std::size(kSolverNames) == std::size(kSolvers));
  static constexpr const char* kRefusal = "Solver %U not supported!";
  static inline const std::array<Param, 5> kParams = {{
      {"max_iter", Param::Type::U64, false, std::uint64_t{10}},
      {"backend", Param::Type::Text, false, std::string("pmm"), imputer::serial::kOldestVersion,
       {kSolverNames, true, kRefusal}},
      {"alpha", Param::Type::F64, false, 1.0},
      {"pmm_backend", Param::Type::Text, false, std::string("linear"), imputer::serial::kOldestVersion,
       {std::span(kSolverNames, 2), true, kRefusal}},
      {"verbose", Param::Type::U64, false, std::uint64_t{0}, 2},
  }};
  // Positions of the parameters in kParams.
  static constexpr std::size_t kMaxIter = 0, kBackend = 1, kAlpha = 2, kPmmBackend = 3, kVerbose = 4;
  static constexpr ProgressUnit kProgress{"column", true};
  static PyType_Spec spec;

  static State construct(const std::array<PyObject*, 5>& arguments);

  // Everything here is used from the next fit on: transform keeps the iterations and solvers of the
  // last fit. A new solver setting replaces the prototype as the constructor builds it (a predictive
  // mean matching generator starts again from its fixed state); max_iter alone keeps it.
  static void apply(State& state, State&& fresh, const std::array<bool, 5>& changed) {
    state.set_max_iter(fresh.max_iter());
    const bool solver_changed = changed[kBackend] || changed[kAlpha] || changed[kPmmBackend];
    if (solver_changed) state.set_solver(std::move(fresh).take_solver());
  }

  static void fit(State& state, imputer::MatrixView input, imputer::Monitor& monitor) { state.fit(input, monitor); }

  static imputer::Matrix impute(const State& state, imputer::MatrixView input, imputer::Monitor& monitor) {
    return state.impute(input, monitor);
  }

  // Predictive mean matching draws from the kept models' generators.
  static bool transform_modifies(const State& state) { return state.impute_draws(); }

  static Ref output(imputer::Matrix&& filled, Converted&& input) {
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

MiceBinding::State MiceBinding::construct(const std::array<PyObject*, 5>& arguments) {
  to_u64(arguments[kVerbose], "Mice", "verbose");  // read by each call
  const std::uint64_t max_iter = to_u64(arguments[kMaxIter], "Mice", "max_iter");
  // Every argument's type is checked in parameter order before any name is looked up.
  to_str(arguments[kBackend], "Mice", "backend");
  const double alpha = to_double(arguments[kAlpha], "Mice", "alpha");
  to_str(arguments[kPmmBackend], "Mice", "pmm_backend");

  const auto kind = kSolvers[to_choice(arguments[kBackend], "Mice", "backend", kParams[kBackend].choices)];
  // pmm_backend is looked at only for predictive mean matching.
  const auto inner = kind == imputer::mice::backend::SolverKind::Pmm
                         ? kSolvers[to_choice(arguments[kPmmBackend], "Mice", "pmm_backend",
                                              kParams[kPmmBackend].choices)]
                         : imputer::mice::backend::SolverKind::Linear;
  return State(max_iter, imputer::mice::model::make_solver(kind, alpha, inner));
}

auto mice_methods = with_estimator_methods<MiceBinding>({
    {"fit", as_cfunction(fit_method<MiceBinding>), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, data, y=None)\n--\n\n"
     "Learns the column means and the regressions of max_iter rounds of chained equations on data\n"
     "(a NumPy array, a DataFrame, or any table NumPy reads as real numbers). Every column needs an\n"
     "observed value and, with max_iter >= 1, every value must be finite (ValueError otherwise).\n"
     "y is ignored. Returns the imputer."},
    {"transform", as_cfunction(transform_method<MiceBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"
     "Fills data with the fitted means, then replays every round of fit: each column's missing\n"
     "entries predicted in fit's order by that round's regression from the table as the columns\n"
     "before it left it. Present entries are never changed. With \"linear\" and \"ridge\" each row\n"
     "depends only on itself and the fitted state; \"pmm\" draws anew on every call. Any number of\n"
     "rows, the fitted column count (ValueError otherwise).\n"
     "With \"pmm\", transforms of one imputer from several threads wait for each other and run one\n"
     "at a time, each continuing the generators where the one before left them: the order in which\n"
     "they run decides their draws. Ctrl-C stops a waiting call.\n"
     "Returns a new table and never modifies data. A DataFrame comes back as a DataFrame with the\n"
     "input's own index and column index objects (see set_output). A DataFrame must carry the\n"
     "labels fit saw, in the same order, when fit saw a DataFrame. Raises mirvo.NotFittedError\n"
     "before the first fit."},
});

auto mice_getset = with_estimator_getset<MiceBinding>();

PyType_Slot mice_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Mice(max_iter=10, backend=\"pmm\", alpha=1.0, pmm_backend=\"linear\", verbose=0)\n--\n\n"
                    "Chained equations: every column is regressed on all the others, round after round,\n"
                    "starting from the column means.\n\n"
                    "max_iter: rounds in fit, all of which transform replays (default 10).\n"
                    "backend: \"pmm\" (default; predictive mean matching: writes observed values of the column),\n"
                    "    \"linear\" (least squares) or \"ridge\" (ridge regression with penalty alpha); any case.\n"
                    "alpha: the ridge penalty (default 1.0), for \"ridge\" and for \"pmm\" with\n"
                    "    pmm_backend=\"ridge\".\n"
                    "pmm_backend: the regression inside predictive mean matching, \"linear\" (default) or\n"
                    "    \"ridge\".\n"
                    "verbose: 0 (default) silent; 1 a progress bar on standard error for calls that take\n"
                    "    more than about a second; 2 also a line per step.\n"
                    "Settings other than verbose take effect at the next fit. Other names are refused with ValueError.\n\n"
                    "Learned (read-only): the column means, the regressions of every round, n_features_in_, and\n"
                    "feature_names_in_ after a DataFrame fit.\n\n"
                    "Example:\n"
                    "    >>> import numpy as np, mirvo\n"
                    "    >>> X = np.array([[1.0, 2.0], [2.0, np.nan], [3.0, 6.0], [4.0, 8.0]])\n"
                    "    >>> mirvo.Mice(max_iter=1, backend=\"linear\").fit(X).transform(X)[1, 1]  # about 4\n")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<MiceBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MiceBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<MiceBinding>)},
    {Py_tp_methods, mice_methods.data()},
    {Py_tp_getset, mice_getset.data()},
    {0, nullptr},
};

}  // namespace

PyType_Spec MiceBinding::spec = {
    "mirvo.Mice", sizeof(Object<MiceBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, mice_slots,
};

PyTypeObject* mice_type() { return type_object<MiceBinding>(); }

}  // namespace bindings
