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

// Settings and hooks for the generic templates; beyond what KnnBinding supplies it adds impute_all
// for transform_all and transform_modifies, and it counts progress in columns.
struct MiceBinding {
  using State = imputer::mice::model::Mice;
  static constexpr const char* kName = "Mice";
  static constexpr const char* kFit = "Mice.fit";
  static constexpr const char* kTransform = "Mice.transform";
  static constexpr const char* kTransformAll = "Mice.transform_all";
  static constexpr const char* kNotFitted = "Imputer is not fitted";
  static constexpr Ownership kTransformInput = Ownership::borrow;
  static constexpr bool kStrictColumns = true;
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Mice;
  // The accepted solver names, matched after lower-casing, and what each stands for; predictive mean
  // matching takes the first three as its inner regression.
  static constexpr const char* kSolverNames[] = {"linear", "ridge", "bayes", "pmm"};
  // Same order as kSolverNames, so a name's index picks its SolverKind; only the first three,
  // Linear, Ridge and Bayes, are reachable through pmm_backend's shortened list.
  static constexpr imputer::mice::backend::SolverKind kSolvers[] = {
      imputer::mice::backend::SolverKind::Linear, imputer::mice::backend::SolverKind::Ridge,
      imputer::mice::backend::SolverKind::Bayes, imputer::mice::backend::SolverKind::Pmm};
  static_assert(std::size(kSolverNames) == std::size(kSolvers));
  // One refusal message format shared by backend and pmm_backend.
  static constexpr const char* kRefusal = "Solver %U not supported!";
  // The true in each solver choice list is what turns on the lower-casing noted above, so PMM and
  // pmm both pick predictive mean matching; pmm_backend lists only the first three names, so pmm
  // cannot be its own inner regression. The last three parameters carry 3 where verbose carries 2
  // and the others imputer::serial::kOldestVersion, and seed's default is an empty std::monostate.
  static inline const std::array<Param, 8> kParams = {{
      {"max_iter", Param::Type::U64, false, std::uint64_t{10}},
      {"backend", Param::Type::Text, false, std::string("pmm"), imputer::serial::kOldestVersion,
       {kSolverNames, true, kRefusal}},
      {"alpha", Param::Type::F64, false, 1.0},
      {"pmm_backend", Param::Type::Text, false, std::string("linear"), imputer::serial::kOldestVersion,
       {std::span(kSolverNames, 3), true, kRefusal}},
      {"verbose", Param::Type::U64, false, std::uint64_t{0}, 2},
      {"sample_posterior", Param::Type::Bool, false, false, 3},
      {"n_imputations", Param::Type::U64, false, std::uint64_t{1}, 3},
      {"seed", Param::Type::OptionalU64, false, std::monostate{}, 3},
  }};
  // Positions of the parameters in kParams.
  static constexpr std::size_t kMaxIter = 0, kBackend = 1, kAlpha = 2, kPmmBackend = 3, kVerbose = 4,
                               kSamplePosterior = 5, kImputations = 6, kSeed = 7;
  static constexpr ProgressUnit kProgress{"column", true};
  static PyType_Spec spec;

  // Defined below; it converts every one of the eight arguments before it builds the State.
  static State construct(const std::array<PyObject*, 8>& arguments);

  // Everything here is used from the next fit on: transform keeps the iterations and solvers of the
  // last fit. A new solver setting replaces the prototype as the constructor builds it (a predictive
  // mean matching generator starts again from its fixed state); max_iter alone keeps it.
  static void apply(State& state, State&& fresh, const std::array<bool, 8>& changed) {
    // max_iter and the sampling settings are copied whatever changed reports, since copying an
    // unchanged value does no harm; only the solver depends on the flags.
    state.set_max_iter(fresh.max_iter());
    state.set_sampling(fresh.sampling(), fresh.draw_model());
    // Example: set_params(alpha=0.5) on a linear imputer sets changed[kAlpha], so the solver is
    // rebuilt although the docstring ties alpha to ridge and to pmm with ridge only;
    // set_params(max_iter=3) alone sets none of the three flags.
    const bool solver_changed = changed[kBackend] || changed[kAlpha] || changed[kPmmBackend];
    // take_solver is called on fresh as an rvalue, moving its prototype out; fresh is not used
    // again.
    if (solver_changed) state.set_solver(std::move(fresh).take_solver());
  }

  // Fitting is handed whole to State::fit, together with the monitor.
  static void fit(State& state, imputer::MatrixView input, imputer::Monitor& monitor) { state.fit(input, monitor); }

  // Takes a const State; whether a call still advances generator state is what transform_modifies
  // reports.
  static imputer::Matrix impute(const State& state, imputer::MatrixView input, imputer::Monitor& monitor) {
    return state.impute(input, monitor);
  }

  // Returns one matrix per imputation chain, the list transform_all turns into tables.
  static std::vector<imputer::Matrix> impute_all(const State& state, imputer::MatrixView input,
                                                 imputer::Monitor& monitor) {
    return state.impute_all(input, monitor);
  }

  // Predictive mean matching draws from the kept models' generators.
  static bool transform_modifies(const State& state) { return state.impute_draws(); }

  // As for the other imputers: the result takes the input's kind, moved out of the consumed
  // Converted.
  static Ref output(imputer::Matrix&& filled, Converted&& input) {
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

// Conversion order decides which error is reported. Example: with backend="foo" and alpha="x",
// to_str accepts foo and to_double then fails on the text alpha, so alpha's type is reported
// before the unknown solver name is ever looked up by to_choice.
MiceBinding::State MiceBinding::construct(const std::array<PyObject*, 8>& arguments) {
  to_u64(arguments[kVerbose], "Mice", "verbose");  // read by each call
  const std::uint64_t max_iter = to_u64(arguments[kMaxIter], "Mice", "max_iter");
  // Every argument's type is checked in parameter order before any name is looked up.
  to_str(arguments[kBackend], "Mice", "backend");
  const double alpha = to_double(arguments[kAlpha], "Mice", "alpha");
  to_str(arguments[kPmmBackend], "Mice", "pmm_backend");
  // Sampling gathers the three multiple-imputation settings; n_imputations and seed go through
  // to_count and to_optional_count instead of to_u64.
  imputer::mice::model::Sampling sampling;
  sampling.sample_posterior = to_bool(arguments[kSamplePosterior], "Mice", "sample_posterior");
  sampling.n_imputations = to_count(arguments[kImputations], "Mice", "n_imputations");
  sampling.seed = to_optional_count(arguments[kSeed], "Mice", "seed");

  // backend is matched first, against all four names and without regard to case.
  const auto kind = kSolvers[to_choice(arguments[kBackend], "Mice", "backend", kParams[kBackend].choices)];
  // pmm_backend is looked at only for predictive mean matching.
  const auto inner = kind == imputer::mice::backend::SolverKind::Pmm
                         ? kSolvers[to_choice(arguments[kPmmBackend], "Mice", "pmm_backend",
                                              kParams[kPmmBackend].choices)]
                         : imputer::mice::backend::SolverKind::Linear;
  // With any backend other than pmm the inner kind is fixed to Linear and pmm_backend's text is
  // never matched, so backend="ridge", pmm_backend="nope" constructs, while a non-string
  // pmm_backend still fails at to_str above. The kinds and alpha go in twice: built into the
  // solver by make_solver, and as the triple passed beside it.
  return State(max_iter, imputer::mice::model::make_solver(kind, alpha, inner), sampling, {kind, inner, alpha});
}

// fit and transform as for KnnImputer, plus transform_all from transform_all_method instantiated
// for this binding.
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
     "With \"pmm\" (and sample_posterior=False), transforms of one imputer from several threads\n"
     "wait for each other and run one at a time, each continuing the generators where the one\n"
     "before left them: the order in which they run decides their draws. Ctrl-C stops a waiting\n"
     "call. With sample_posterior=True this is the first imputation (see transform_all): every\n"
     "call draws from copies of the generators where fit left them, so it changes nothing in the\n"
     "imputer and repeated or concurrent calls give the same table.\n"
     "Returns a new table and never modifies data. A DataFrame comes back as a DataFrame with the\n"
     "input's own index and column index objects (see set_output). A DataFrame must carry the\n"
     "labels fit saw, in the same order, when fit saw a DataFrame. Raises mirvo.NotFittedError\n"
     "before the first fit."},
    {"transform_all", as_cfunction(transform_all_method<MiceBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform_all($self, data)\n--\n\n"
     "Every imputation of data: a list of n_imputations tables, table i made by chain i as\n"
     "transform makes the first (one table, transform's, without sample_posterior). The chains\n"
     "run in parallel. Each table is of transform's kind (set_output respected): an array for an\n"
     "array, a DataFrame with the input's index and column labels for a DataFrame. Present entries\n"
     "come back bit for bit. With sample_posterior=True the imputer does not change, so repeated\n"
     "and concurrent calls give the same tables. Analyse each table and pool the results with\n"
     "mirvo.pool (Rubin's rules)."},
});

// No class-specific properties, unlike KnnImputer's k.
auto mice_getset = with_estimator_getset<MiceBinding>();

// The slot list, like the others, ends with {0, nullptr}; the sampling formulas in the docstring
// are carried out inside the model, not in this file.
PyType_Slot mice_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Mice(max_iter=10, backend=\"pmm\", alpha=1.0, pmm_backend=\"linear\", verbose=0,\n"
                    "     sample_posterior=False, n_imputations=1, seed=None)\n--\n\n"
                    "Chained equations: every column is regressed on all the others, round after round,\n"
                    "starting from the column means.\n\n"
                    "max_iter: rounds in fit, all of which transform replays (default 10).\n"
                    "backend: \"pmm\" (default; predictive mean matching: writes observed values of the column),\n"
                    "    \"linear\" (least squares), \"ridge\" (ridge regression with penalty alpha) or \"bayes\"\n"
                    "    (Bayesian ridge: the penalty chosen from the data by evidence maximisation, as\n"
                    "    scikit-learn's BayesianRidge); any case.\n"
                    "alpha: the ridge penalty (default 1.0), for \"ridge\" and for \"pmm\" with\n"
                    "    pmm_backend=\"ridge\".\n"
                    "pmm_backend: the regression inside predictive mean matching, \"linear\" (default),\n"
                    "    \"ridge\" or \"bayes\".\n"
                    "verbose: 0 (default) silent; 1 a progress bar on standard error for calls that take\n"
                    "    more than about a second; 2 also a line per step.\n"
                    "sample_posterior: False (default) imputes point values: the default \"pmm\" writes the\n"
                    "    observed values nearest to the regression's prediction, for prediction tasks, not for\n"
                    "    inference on one table. True makes every imputed value a draw from the posterior\n"
                    "    predictive distribution, for multiple imputation: each column's and round's noise\n"
                    "    variance and coefficients are drawn from their posterior (sigma*^2 = RSS / g with g\n"
                    "    ~ chi2(max(n_obs - p, 1)), p counting the intercept; beta* ~ N(beta_hat, sigma*^2 V),\n"
                    "    V = (Xc'Xc + alpha I)^-1 on the centred predictors, alpha = 0 for least squares; the\n"
                    "    intercept from N(ybar - xbar beta*, sigma*^2 / n_obs); \"bayes\" draws from its own\n"
                    "    posterior, beta* ~ N(w, (alpha Xc'Xc + lambda I)^-1), noise variance 1 / alpha, intercept\n"
                    "    ybar - xbar beta*); \"linear\", \"ridge\" and \"bayes\" impute\n"
                    "    x beta* + sigma* eps, \"pmm\" the observed value of one of the 5 observed rows whose\n"
                    "    predicted means x beta_hat are nearest to x beta*, drawn uniformly.\n"
                    "n_imputations: how many independent chains fit runs and keeps (default 1), each giving\n"
                    "    one completed table (transform_all). More than 1 needs sample_posterior=True.\n"
                    "seed: None or an int in [0, 2**64). Chain i draws from a generator keyed by (seed, i)\n"
                    "    (SplitMix64), so its tables depend neither on n_imputations nor on the threads, and\n"
                    "    every fit starts again from there. With sample_posterior=True, None stands for the\n"
                    "    fixed seed 0: results are reproducible unless a seed is given. With\n"
                    "    sample_posterior=False, an int seeds the matching generator of \"pmm\" at every fit;\n"
                    "    None keeps its fixed initial state, continued from fit to fit. Each draw takes, per\n"
                    "    column and round: g, then one normal per predictor, then one for the intercept, then\n"
                    "    per missing row in row order a normal (\"linear\", \"ridge\") or a donor index\n"
                    "    (\"pmm\"); normals by Box-Muller, chi2 by Marsaglia and Tsang's gamma method.\n"
                    "Settings other than verbose take effect at the next fit. Other names are refused with ValueError.\n\n"
                    "Learned (read-only): the column means, the regressions of every round (with\n"
                    "sample_posterior, every chain's drawn parameters and generator state, and for \"pmm\" the\n"
                    "fitted table), n_features_in_, and feature_names_in_ after a DataFrame fit.\n\n"
                    "Example:\n"
                    "    >>> import numpy as np, mirvo\n"
                    "    >>> X = np.array([[1.0, 2.0], [2.0, np.nan], [3.0, 6.0], [4.0, 8.0]])\n"
                    "    >>> mirvo.Mice(max_iter=1, backend=\"linear\").fit(X).transform(X)[1, 1]  # about 4\n"
                    "    >>> tables = mirvo.Mice(sample_posterior=True, n_imputations=5, seed=1).fit(X).transform_all(X)\n")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<MiceBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MiceBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<MiceBinding>)},
    {Py_tp_methods, mice_methods.data()},
    {Py_tp_getset, mice_getset.data()},
    {0, nullptr},
};

}  // namespace

// mirvo.Mice, with the basicsize of Object<MiceBinding> and the same immutable-type flags as the
// other imputers.
PyType_Spec MiceBinding::spec = {
    "mirvo.Mice", sizeof(Object<MiceBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, mice_slots,
};

// The accessor declared in bindings.hpp, second in its list of type objects.
PyTypeObject* mice_type() { return type_object<MiceBinding>(); }

}  // namespace bindings
