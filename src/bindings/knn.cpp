// The Python class KnnImputer: fit keeps the donor table, transform fills from the nearest donors.
#include <cstdint>
#include <string>

#include "imputer/knn/model.hpp"

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

struct KnnBinding {
  using State = imputer::knn::KnnImputer;
  static constexpr const char* kName = "KnnImputer";
  static constexpr const char* kFit = "KnnImputer.fit";
  static constexpr const char* kTransform = "KnnImputer.transform";
  static constexpr const char* kNotFitted = "Imputer is not fitted";
  static constexpr Ownership kTransformInput = Ownership::borrow;
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Knn;
  static inline const std::array<Param, 4> kParams = {{
      {"k", Param::Type::U64, false, std::uint64_t{5}},
      {"metric", Param::Type::Text, false, std::string("nan_euclid")},
      {"weights", Param::Type::Text, false, std::string("uniform")},
      {"verbose", Param::Type::U64, false, std::uint64_t{0}, 2},
  }};
  static constexpr std::size_t kVerbose = 3;
  static constexpr ProgressUnit kProgress{"row", false};
  static PyType_Spec spec;

  static State construct(const std::array<PyObject*, 4>& arguments);

  // Every setting is read by transform, so new ones take effect at once; the donors stay.
  static void apply(State& state, State&& fresh, const std::array<bool, 4>&) {
    state.k = fresh.k;
    state.metric = fresh.metric;
    state.weights = fresh.weights;
  }

  // The values may be borrowed from the caller's array: the donor table is a copy of its own.
  // Copying comes first, so a failure leaves the previous donors in place.
  static void fit(State& state, imputer::MatrixView input, imputer::Monitor&) { state.fit(input.copy()); }

  static imputer::Matrix impute(const State& state, imputer::MatrixView input, imputer::Monitor& monitor) {
    return state.transform(input, monitor);
  }

  static Ref output(imputer::Matrix&& filled, Converted&& input) {
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

// A setting name as UTF-8; characters that UTF-8 cannot carry (lone surrogates) are escaped,
// so such a name is refused with the setting's own message.
std::string setting_name(PyObject* text) {
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

KnnBinding::State KnnBinding::construct(const std::array<PyObject*, 4>& arguments) {
  const auto [k, metric, weights, verbose] = arguments;
  const std::uint64_t count = to_u64(k, "KnnImputer", "k");
  to_u64(verbose, "KnnImputer", "verbose");  // read by each call
  const std::string metric_name = setting_name(to_str(metric, "KnnImputer", "metric").get());
  const std::string weights_name = setting_name(to_str(weights, "KnnImputer", "weights").get());
  return State::from_names(count, metric_name, weights_name);
}

PyObject* knn_get_k(PyObject* self, void*) noexcept {
  return guarded([&] {
    Object<KnnBinding>& object = checked_self<KnnBinding>(self, "KnnImputer.k");
    const SharedAccess access(object.access, KnnBinding::kName);
    return Ref::steal(PyLong_FromUnsignedLongLong(object.state.k));
  });
}

// The value is converted before access is taken: its __index__ may run Python code.
int knn_set_k(PyObject* self, PyObject* value, void*) noexcept {
  return guarded_status([&] {
    if (value == nullptr) raise(PyExc_AttributeError, "attribute 'k' of 'KnnImputer' objects cannot be deleted");
    const std::uint64_t k = to_u64(value, "KnnImputer.k", "k");
    Object<KnnBinding>& object = checked_self<KnnBinding>(self, "KnnImputer.k");
    Ref previous;  // the argument it replaces, released once the access is
    const ExclusiveAccess access(object.access, KnnBinding::kName);
    object.state.k = k;
    previous = std::exchange(object.arguments[0], Ref::borrow(value));
  });
}

auto knn_methods = with_estimator_methods<KnnBinding>({
    {"fit", as_cfunction(fit_method<KnnBinding>), METH_FASTCALL | METH_KEYWORDS, "fit($self, data)\n--\n\n"},
    {"transform", as_cfunction(transform_method<KnnBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"},
});

auto knn_getset = with_estimator_getset<KnnBinding, 1>({
    {"k", knn_get_k, knn_set_k, nullptr, nullptr},
});

PyType_Slot knn_slots[] = {
    {Py_tp_doc, const_cast<char*>("KnnImputer(k=5, metric=\"nan_euclid\", weights=\"uniform\", verbose=0)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<KnnBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<KnnBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<KnnBinding>)},
    {Py_tp_methods, knn_methods.data()},
    {Py_tp_getset, knn_getset.data()},
    {0, nullptr},
};

}  // namespace

PyType_Spec KnnBinding::spec = {
    "mirvo.KnnImputer", sizeof(Object<KnnBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, knn_slots,
};

PyTypeObject* knn_imputer_type() { return type_object<KnnBinding>(); }

}  // namespace bindings
