// The Python class MissForest: per-column random forests answering in one pass from mean-filled predictors.
#include "imputer/missforest/model.hpp"

#include "bindings/bindings.hpp"
#include "utils/python/frame.hpp"

namespace bindings {
namespace {

using namespace utils::python;

struct MissForestBinding {
  using State = imputer::missforest::model::MissForest;
  static constexpr const char* kName = "MissForest";
  static constexpr const char* kFit = "MissForest.fit";
  static constexpr const char* kTransform = "MissForest.transform";
  static constexpr const char* kNotFitted = "Imputer not fitted, please call fit first";
  static constexpr Ownership kTransformInput = Ownership::borrow;
  static PyType_Spec spec;

  // Every fit warns, before `data` is looked at; warnings turned into errors end it here.
  static void before_fit() {
    if (PyErr_WarnEx(PyExc_UserWarning, "MissForest is currently experimental and may produce unexpected results.",
                     1) < 0)
      throw PythonError();
  }

  static void fit(State& state, const Converted& input) { state.fit(input.view()); }

  static Ref transform(State& state, Converted&& input) {
    imputer::Matrix filled = state.impute(input.view());
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

PyObject* missforest_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const auto [n_trees, max_depth, min_samples_leaf, seed] =
        bind_tuple<4>("MissForest", {"n_trees", "max_depth", "min_samples_leaf", "seed"}, 0, args, kwargs);
    const auto size_or = [](PyObject* value, const char* parameter, std::uint64_t fallback) {
      return value == nullptr ? fallback : to_u64(value, "MissForest", parameter);
    };
    const std::uint64_t trees = size_or(n_trees, "n_trees", 15);
    const std::uint64_t depth = size_or(max_depth, "max_depth", 15);
    const std::uint64_t leaf = size_or(min_samples_leaf, "min_samples_leaf", 5);
    const std::optional<std::uint64_t> chosen_seed = to_optional_u64(seed, "MissForest", "seed");
    return make_object<MissForestBinding>(type, MissForestBinding::State(trees, depth, leaf, chosen_seed));
  });
}

PyMethodDef missforest_methods[] = {
    {"fit", as_cfunction(fit_method<MissForestBinding>), METH_FASTCALL | METH_KEYWORDS, "fit($self, data)\n--\n\n"},
    {"transform", as_cfunction(transform_method<MissForestBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot missforest_slots[] = {
    {Py_tp_doc, const_cast<char*>("MissForest(n_trees=15, max_depth=15, min_samples_leaf=5, seed=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(missforest_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MissForestBinding>)},
    {Py_tp_methods, missforest_methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec MissForestBinding::spec = {
    "mirvo.MissForest", sizeof(Object<MissForestBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    missforest_slots,
};

PyTypeObject* missforest_type() { return type_object<MissForestBinding>(); }

}  // namespace bindings
