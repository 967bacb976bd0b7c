// Writing and reading the class bodies of saved states.
#include "imputer/state.hpp"

#include <bit>
#include <span>
#include <utility>

#include "imputer/mice/backend/pmm.hpp"

namespace imputer::state {

namespace {

using mice::backend::LinearRegression;
using mice::backend::PMM;
using mice::backend::Ridge;
using mice::backend::Solver;
using missforest::backend::DecisionTree;
using missforest::backend::Node;
using missforest::backend::RandomForest;

constexpr std::uint32_t kLeafTag = 0xFFFFFFFFu;
constexpr std::size_t kNodeBytes = 4 + 8;

void check_fitted(bool fitted, bool learned) {
  if (fitted != learned)
    throw ValueError(fitted ? "the state is marked fitted but holds no learned state"
                            : "the state is marked unfitted but holds a learned state");
}

void write_means(serial::Writer& out, const simple::SimpleImputer& means) {
  out.u8(means.means ? 1 : 0);
  if (means.means) out.f64s(*means.means);
}

simple::SimpleImputer read_means(serial::Reader& in) {
  simple::SimpleImputer means;
  if (in.flag("the means' presence")) means.means = in.f64s("the means");
  return means;
}

// --- solvers ---

enum SolverKind : std::uint8_t { kLinear = 1, kRidge = 2, kPmm = 3 };

using DonorList = std::shared_ptr<const mice::backend::DonorIndex>;

// A predictive-mean-matching record carries no stored targets: they are its column's list, written once for all
// the rounds that share it, and `donors` is that list.
void write_solver(serial::Writer& out, const Solver& solver, const DonorList& donors) {
  if (solver.bias() != true) throw InternalError("a solver without an intercept cannot be saved");
  const auto coefficients = [&]() -> const std::vector<double>& {
    if (!solver.coefficients()) throw InternalError("an unfitted solver cannot be saved as a kept model");
    return *solver.coefficients();
  };
  if (dynamic_cast<const LinearRegression*>(&solver) != nullptr) {
    out.u8(kLinear);
    out.f64s(coefficients());
  } else if (const auto* ridge = dynamic_cast<const Ridge*>(&solver)) {
    out.u8(kRidge);
    out.f64(ridge->alpha());
    out.f64s(coefficients());
  } else if (const auto* pmm = dynamic_cast<const PMM*>(&solver)) {
    if (!pmm->donors()) throw InternalError("an unfitted solver cannot be saved as a kept model");
    if (pmm->donors() != donors) throw InternalError("the kept models of a column do not share their stored values");
    out.u8(kPmm);
    out.u64(pmm->n_donors());
    for (const std::uint64_t word : pmm->generator_state()) out.u64(word);
    write_solver(out, pmm->inner(), nullptr);
  } else {
    throw InternalError("a solver of an unknown kind cannot be saved");
  }
}

// A fitted solver predicting a column of a table with `columns` columns: an intercept and one coefficient per
// other column. A predictive-mean-matching record is accepted only where `donors` gives its stored targets.
std::unique_ptr<Solver> read_solver(serial::Reader& in, std::size_t columns, const DonorList& donors) {
  const std::uint8_t kind = in.u8("a solver's kind");
  const auto coefficients = [&] {
    std::vector<double> values = in.f64s("a solver's coefficients");
    if (values.size() != columns)
      throw ValueError("a solver of the state holds " + std::to_string(values.size()) +
                       " coefficients for a table of " + std::to_string(columns) + " columns");
    return values;
  };
  if (kind == kLinear) return std::make_unique<LinearRegression>(coefficients(), true);
  if (kind == kRidge) {
    const double alpha = in.f64("a ridge penalty");
    return std::make_unique<Ridge>(alpha, coefficients(), true);
  }
  if (kind == kPmm && donors) {
    const std::uint64_t count = in.u64("a donor count");
    if (count != PMM::kDonors)
      throw ValueError("a solver of the state draws from " + std::to_string(count) + " donors, not " +
                       std::to_string(PMM::kDonors));
    mice::backend::Xoshiro256pp::State generator{};
    for (auto& word : generator) word = in.u64("a generator word");
    std::unique_ptr<Solver> inner_solver = read_solver(in, columns, nullptr);
    return PMM::restore(PMM::kDonors, std::move(inner_solver), donors, generator);
  }
  if (kind == kPmm) throw ValueError("the state holds a predictive mean matching solver without stored targets");
  throw ValueError("the state holds a solver of unknown kind " + std::to_string(kind));
}

// --- trees and forests ---

void write_tree(serial::Writer& out, const DecisionTree& tree) {
  if (!tree.root) throw InternalError("a tree that was not grown cannot be saved");
  std::size_t nodes = 0;
  std::vector<const Node*> pending{&*tree.root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    ++nodes;
    if (!node->is_leaf()) {
      pending.push_back(&(*node->children)[1]);
      pending.push_back(&(*node->children)[0]);
    }
  }
  out.u64(nodes);
  out.reserve(nodes * kNodeBytes);
  pending.push_back(&*tree.root);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf()) {
      out.u32(kLeafTag);
      out.f64(node->leaf_value);
      continue;
    }
    if (node->feature >= kLeafTag) throw InternalError("a split feature beyond 2^32 - 2 cannot be saved");
    out.u32(static_cast<std::uint32_t>(node->feature));
    out.f64(node->threshold);
    pending.push_back(&(*node->children)[1]);
    pending.push_back(&(*node->children)[0]);
  }
}

// A tree over `predictors` predictor columns. The preorder is checked before any node is built.
DecisionTree read_tree(serial::Reader& in, std::size_t predictors) {
  const std::size_t count = in.count("a tree's nodes", kNodeBytes);
  const std::span<const std::uint8_t> nodes = in.raw(count * kNodeBytes, "a tree's nodes");
  const auto tag = [&](std::size_t i) {
    return static_cast<std::uint32_t>(serial::load_le(nodes.data() + i * kNodeBytes, 4));
  };
  const auto value = [&](std::size_t i) {
    return std::bit_cast<double>(serial::load_le(nodes.data() + i * kNodeBytes + 4, 8));
  };
  std::size_t open = 1;  // subtrees still to be read
  for (std::size_t i = 0; i < count; ++i) {
    if (open == 0) throw ValueError("a tree of the state has nodes after its last leaf");
    const std::uint32_t feature = tag(i);
    if (feature == kLeafTag) {
      --open;
    } else {
      if (feature >= predictors)
        throw ValueError("a tree of the state splits on predictor " + std::to_string(feature) + " of " +
                         std::to_string(predictors));
      ++open;
    }
  }
  if (open != 0) throw ValueError("a tree of the state ends inside a split");
  // Built from the last node back: a split takes its first subtree, then its second, off the stack.
  std::vector<Node> built;
  for (std::size_t i = count; i-- > 0;) {
    if (tag(i) == kLeafTag) {
      built.push_back(Node::leaf(value(i)));
      continue;
    }
    Node first = std::move(built.back());
    built.pop_back();
    Node second = std::move(built.back());
    built.pop_back();
    built.push_back(Node::split(tag(i), value(i), std::move(first), std::move(second)));
  }
  return DecisionTree(std::move(built.back()));
}

void write_forest(serial::Writer& out, const RandomForest& forest) {
  out.u64(forest.n_trees);
  out.u64(forest.max_depth);
  out.u64(forest.min_samples_leaf);
  out.u64(forest.seed);
  out.u64(forest.trees.size());
  for (const DecisionTree& tree : forest.trees) write_tree(out, tree);
}

RandomForest read_forest(serial::Reader& in, std::size_t predictors) {
  const std::uint64_t n_trees = in.u64("a forest's tree count");
  const std::uint64_t max_depth = in.u64("a forest's depth");
  const std::uint64_t min_samples_leaf = in.u64("a forest's leaf size");
  const std::uint64_t seed = in.u64("a forest's seed");
  RandomForest forest(n_trees, max_depth, min_samples_leaf, seed);
  const std::size_t trees = in.count("a forest's trees", 8 + kNodeBytes);
  forest.trees.reserve(trees);
  for (std::size_t t = 0; t < trees; ++t) forest.trees.push_back(read_tree(in, predictors));
  return forest;
}

std::size_t tree_bytes(const DecisionTree& tree) {
  std::size_t bytes = 0;
  std::vector<const Node*> pending;
  if (tree.root) pending.push_back(&*tree.root);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf()) {
      bytes += sizeof node->leaf_value;
      continue;
    }
    bytes += sizeof node->feature + sizeof node->threshold;
    pending.push_back(&(*node->children)[0]);
    pending.push_back(&(*node->children)[1]);
  }
  return bytes;
}

// Coefficients, and a matching model's generator words; its stored targets are counted once per column.
std::size_t solver_bytes(const Solver& solver) {
  std::size_t bytes = solver.coefficients() ? solver.coefficients()->size() * sizeof(double) : 0;
  if (dynamic_cast<const PMM*>(&solver) != nullptr) bytes += sizeof(std::uint64_t) * 4;
  return bytes;
}

// The stored targets of each column, shared by its models of every round; none without matching models.
std::vector<DonorList> donor_lists(const mice::model::Mice& model) {
  std::vector<DonorList> lists;
  if (model.rounds().empty()) return lists;
  for (const auto& solver : model.rounds().front()) {
    const auto* pmm = dynamic_cast<const PMM*>(solver.get());
    if (pmm == nullptr) return {};
    lists.push_back(pmm->donors());
  }
  return lists;
}

std::size_t means_bytes(const simple::SimpleImputer& model) {
  return model.means ? model.means->size() * sizeof(double) : 0;
}

}  // namespace

void write(serial::Writer& out, const simple::SimpleImputer& model) { write_means(out, model); }

void read(serial::Reader& in, bool fitted, simple::SimpleImputer& model) {
  simple::SimpleImputer restored = read_means(in);
  in.finish();
  check_fitted(fitted, restored.means.has_value());
  model = std::move(restored);
}

void write(serial::Writer&, const constant::ConstantImputer&) {}

void read(serial::Reader& in, bool, constant::ConstantImputer&) { in.finish(); }

void write(serial::Writer& out, const knn::KnnImputer& model) {
  out.u8(model.fitted_data ? 1 : 0);
  if (!model.fitted_data) return;
  out.u64(model.fitted_data->rows);
  out.u64(model.fitted_data->cols);
  out.f64s(model.fitted_data->values);
}

void read(serial::Reader& in, bool fitted, knn::KnnImputer& model) {
  std::optional<Matrix> donors;
  if (in.flag("the donor matrix's presence")) {
    const std::uint64_t rows = in.u64("the donor matrix's rows");
    const std::uint64_t cols = in.u64("the donor matrix's columns");
    std::vector<double> values = in.f64s("the donor matrix");
    if (cols != 0 && (rows > values.size() / cols || rows * cols != values.size()))
      throw ValueError("the donor matrix of the state holds " + std::to_string(values.size()) + " values for " +
                       std::to_string(rows) + " x " + std::to_string(cols));
    if (cols == 0 && !values.empty()) throw ValueError("the donor matrix of the state holds values but no columns");
    donors = Matrix(rows, cols, std::move(values));
  }
  in.finish();
  check_fitted(fitted, donors.has_value());
  model.fitted_data = std::move(donors);
}

void write(serial::Writer& out, const mice::model::Mice& model) {
  const auto generator = model.prototype_generator();
  out.u8(generator ? 1 : 0);
  if (generator)
    for (const std::uint64_t word : *generator) out.u64(word);
  out.u64(model.fitted_iterations());
  write_means(out, model.fitted_means());
  const std::vector<DonorList> lists = donor_lists(model);
  out.u64(lists.size());
  for (const DonorList& list : lists) {
    if (!list) throw InternalError("an unfitted solver cannot be saved as a kept model");
    out.f64s(list->values());
  }
  std::size_t solvers = 0;
  for (const auto& round : model.rounds()) solvers += round.size();
  out.u64(solvers);
  for (const auto& round : model.rounds())
    for (std::size_t j = 0; j < round.size(); ++j) write_solver(out, *round[j], lists.empty() ? nullptr : lists[j]);
}

void read(serial::Reader& in, bool fitted, mice::model::Mice& model) {
  std::optional<std::array<std::uint64_t, 4>> generator;
  if (in.flag("the generator's presence")) {
    generator.emplace();
    for (auto& word : *generator) word = in.u64("a generator word");
  }
  const std::uint64_t iterations = in.u64("the fitted iterations");
  simple::SimpleImputer means = read_means(in);
  const std::size_t columns = means.means ? means.means->size() : 0;
  using Round = mice::model::Mice::Round;
  std::vector<Round> rounds;
  if (!serial::layout_of(in.version()).every_round) {
    // Version 1 kept the last round's solvers only, which cannot reproduce the rounds that transform now replays.
    if (fitted)
      throw ValueError("this fitted Mice was saved in state format version 1, which keeps only the last round's "
                       "solvers; fit the imputer again");
    if (in.count("the solvers", 1 + 8) != 0) throw ValueError("the state keeps solvers but no fitted means");
  } else {
    const std::size_t list_count = in.count("the stored-target lists", 8);
    if (list_count != 0 && list_count != columns)
      throw ValueError("the state keeps " + std::to_string(list_count) + " stored-target lists for " +
                       std::to_string(columns) + " columns");
    std::vector<DonorList> lists;
    lists.reserve(list_count);
    for (std::size_t j = 0; j < list_count; ++j) {
      const std::vector<double> targets = in.f64s("a column's stored targets");
      if (targets.empty()) throw ValueError("a predictive mean matching solver of the state stores no target");
      lists.push_back(std::make_shared<const mice::backend::DonorIndex>(targets));
    }
    const std::size_t count = in.count("the solvers", 1 + 8);
    if (columns == 0 ? count != 0 : count % columns != 0)
      throw ValueError("the state keeps " + std::to_string(count) + " solvers for " + std::to_string(columns) +
                       " columns");
    for (std::size_t k = 0; k < count; ++k) {
      if (k % columns == 0) rounds.emplace_back().reserve(columns);
      const std::size_t j = k % columns;
      std::unique_ptr<Solver> solver = read_solver(in, columns, lists.empty() ? nullptr : lists[j]);
      if (!lists.empty() && dynamic_cast<const PMM*>(solver.get()) == nullptr)
        throw ValueError("the state keeps stored targets for solvers that do not match donors");
      rounds.back().push_back(std::move(solver));
    }
  }
  in.finish();
  check_fitted(fitted, means.means.has_value());
  model.restore(generator, std::move(rounds), std::move(means), iterations);
}

void write(serial::Writer& out, const missforest::model::MissForest& model) {
  const auto& rng = model.rng();
  for (const std::uint32_t word : rng.key()) out.u32(word);
  out.u64(rng.stream());
  out.u64(rng.counter());
  out.u64(rng.words_read());
  write_means(out, model.mean_imputer());
  out.u64(model.forests().size());
  for (const RandomForest& forest : model.forests()) write_forest(out, forest);
}

void read(serial::Reader& in, bool fitted, missforest::model::MissForest& model) {
  std::array<std::uint32_t, 8> key{};
  for (auto& word : key) word = in.u32("a generator key word");
  const std::uint64_t stream = in.u64("the generator's stream");
  const std::uint64_t counter = in.u64("the generator's block counter");
  const std::uint64_t words_read = in.u64("the generator's words read");
  const auto rng = missforest::model::ChaCha12::restore(key, stream, counter, words_read);
  simple::SimpleImputer means = read_means(in);
  const std::size_t columns = means.means ? means.means->size() : 0;
  const std::size_t count = in.count("the forests", 5 * 8);
  if (count != columns)
    throw ValueError("the state holds " + std::to_string(count) + " forests for " + std::to_string(columns) +
                     " columns");
  std::vector<RandomForest> forests;
  forests.reserve(count);
  for (std::size_t j = 0; j < count; ++j) forests.push_back(read_forest(in, columns - 1));
  in.finish();
  check_fitted(fitted, means.means.has_value());
  model.restore(std::move(forests), std::move(means), rng);
}

std::optional<std::size_t> fitted_columns(const simple::SimpleImputer& model) {
  if (!model.means) return std::nullopt;
  return model.means->size();
}

std::optional<std::size_t> fitted_columns(const constant::ConstantImputer&) { return std::nullopt; }

std::optional<std::size_t> fitted_columns(const knn::KnnImputer& model) {
  if (!model.fitted_data) return std::nullopt;
  return model.fitted_data->cols;
}

std::optional<std::size_t> fitted_columns(const mice::model::Mice& model) {
  return fitted_columns(model.fitted_means());
}

std::optional<std::size_t> fitted_columns(const missforest::model::MissForest& model) {
  return fitted_columns(model.mean_imputer());
}

std::size_t learned_bytes(const simple::SimpleImputer& model) { return means_bytes(model); }

std::size_t learned_bytes(const knn::KnnImputer& model) {
  return model.fitted_data ? model.fitted_data->size() * sizeof(double) : 0;
}

std::size_t learned_bytes(const mice::model::Mice& model) {
  std::size_t bytes = means_bytes(model.fitted_means());
  for (const DonorList& list : donor_lists(model)) bytes += list->size() * sizeof(double);
  for (const auto& round : model.rounds())
    for (const auto& solver : round) bytes += solver_bytes(*solver);
  return bytes;
}

std::size_t learned_bytes(const missforest::model::MissForest& model) {
  std::size_t bytes = means_bytes(model.mean_imputer());
  for (const RandomForest& forest : model.forests())
    for (const DecisionTree& tree : forest.trees) bytes += tree_bytes(tree);
  return bytes;
}

}  // namespace imputer::state
