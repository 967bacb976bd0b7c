// Writing and reading the class bodies of saved states.
#include "imputer/state.hpp"

#include <utility>

#include "imputer/mice/backend/pmm.hpp"

namespace imputer::state {

namespace {

using mice::backend::Solver;
using missforest::backend::RandomForest;


// Called by each reader only after `in.finish()`, so a state with leftover bytes is refused for
// those first; the envelope's fitted flag must then agree with whether the body held learned
// values.
void check_fitted(bool fitted, bool learned) {
  if (fitted != learned)
    throw ValueError(fitted ? "the state is marked fitted but holds no learned state"
                            : "the state is marked unfitted but holds a learned state");
}

// A present byte, then the means as a vector (its length, then the values); `read_means` reads the
// same layout back.
void write_means(serial::Writer& out, const std::optional<simple::ColumnMeans>& means) {
  out.u8(means ? 1 : 0);
  if (means) out.f64s(means->values());
}

std::optional<simple::ColumnMeans> read_means(serial::Reader& in) {
  // `flag` refuses any byte other than 0 or 1, so a stray presence byte never passes as present.
  if (!in.flag("the means' presence")) return std::nullopt;
  return simple::ColumnMeans(in.f64s("the means"));
}

// --- solvers ---

using DonorList = std::shared_ptr<const mice::backend::DonorIndex>;

// --- trees and forests ---

// The stored targets of each column, shared by its models of every round; none without matching models.
std::vector<DonorList> donor_lists(const mice::model::Mice& model) {
  // Lists come from the first round's solvers only: each column's later rounds are expected to
  // share the same stored targets, and `write` checks this.
  std::vector<DonorList> lists;
  if (model.rounds().empty()) return lists;
  for (const auto& solver : model.rounds().front()) {
    DonorList stored = solver->stored_values();
    // All or nothing: if any solver stores no targets, no list is returned, so the writer records
    // a count of 0 rather than a partial set.
    if (!stored) return {};
    lists.push_back(std::move(stored));
  }
  return lists;
}

// The means as held in memory: eight bytes per column, or 0 before a fit.
std::size_t means_bytes(const std::optional<simple::ColumnMeans>& means) {
  return means ? means->size() * sizeof(double) : 0;
}

std::optional<std::size_t> column_count(const std::optional<simple::ColumnMeans>& means) {
  if (!means) return std::nullopt;
  return means->size();
}

}  // namespace

// SimpleImputer's body is its fill values alone, written as column means are written.
void write(serial::Writer& out, const simple::SimpleImputer& model) { write_means(out, model.fills); }

void read(serial::Reader& in, bool fitted, simple::SimpleImputer& model) {
  std::optional<simple::ColumnMeans> restored = read_means(in);
  in.finish();
  check_fitted(fitted, restored.has_value());
  model.fills = std::move(restored);
}

// ConstantImputer has an empty body; its reader only refuses bytes left after the envelope.
void write(serial::Writer&, const constant::ConstantImputer&) {}

void read(serial::Reader& in, bool, constant::ConstantImputer&) { in.finish(); }

// A present byte, then rows, cols and the row-major values as one vector.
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
    // `rows > size / cols` is checked before `rows * cols`, so the product is only formed when it
    // cannot overflow; for example, cols 3 with 7 values passes the first test at rows 2, but 6 !=
    // 7 refuses it.
    if (cols != 0 && (rows > values.size() / cols || rows * cols != values.size()))
      throw ValueError("the donor matrix of the state holds " + std::to_string(values.size()) + " values for " +
                       std::to_string(rows) + " x " + std::to_string(cols));
    // With no columns, any row count is kept as long as no values are stored, so a 5 x 0 donor
    // matrix reads back as it was written.
    if (cols == 0 && !values.empty()) throw ValueError("the donor matrix of the state holds values but no columns");
    donors = Matrix(rows, cols, std::move(values));
  }
  in.finish();
  check_fitted(fitted, donors.has_value());
  model.fitted_data = std::move(donors);
}

// --- chains of multiple imputation ---

std::uint8_t kind_byte(mice::backend::SolverKind kind) { return static_cast<std::uint8_t>(kind); }

// Any byte from 0 up to Bayes's value is taken as a SolverKind; anything above it is refused.
mice::backend::SolverKind read_kind(serial::Reader& in, const char* what) {
  const std::uint8_t byte = in.u8(what);
  if (byte > static_cast<std::uint8_t>(mice::backend::SolverKind::Bayes))
    throw ValueError("the state names an unknown regression (" + std::to_string(byte) + ") for " + what);
  return static_cast<mice::backend::SolverKind>(byte);
}

// A present flag; then the fitted draw model (backend and inner kind bytes, alpha), the fitted table (present
// flag, rows, cols, values) and the chains (count; each: four generator words, a round count, then per round and
// column the drawn coefficients, sigma, the fitted coefficients and the imputed cells).
void write_chains(serial::Writer& out, const mice::model::Mice& model) {
  // Without chains, the body holds only the 0 byte and the draw model and fitted table are not
  // written.
  out.u8(model.chains().empty() ? 0 : 1);
  if (model.chains().empty()) return;
  const mice::model::DrawModel& draws = model.fitted_draw_model();
  out.u8(kind_byte(draws.backend));
  out.u8(kind_byte(draws.inner));
  out.f64(draws.alpha);
  const std::optional<Matrix>& training = model.training();
  out.u8(training ? 1 : 0);
  if (training) {
    out.u64(training->rows);
    out.u64(training->cols);
    out.f64s(training->values);
  }
  out.u64(model.chains().size());
  for (const mice::model::Chain& chain : model.chains()) {
    for (const std::uint64_t word : chain.generator) out.u64(word);
    out.u64(chain.rounds.size());
    // A round's step count is not written; the reader takes it to be the column count of the
    // means, so each round must hold exactly one step per column.
    for (const auto& round : chain.rounds)
      for (const mice::model::ChainStep& step : round) {
        out.f64s(step.drawn);
        out.f64(step.sigma);
        out.f64s(step.fitted);
        out.f64s(step.imputed);
      }
  }
}

// What `read_chains` collects before it is handed to `Mice::restore_chains`.
struct SavedChains {
  mice::model::DrawModel draws;
  std::optional<Matrix> training;
  std::vector<mice::model::Chain> chains;
};

std::optional<SavedChains> read_chains(serial::Reader& in, std::size_t columns) {
  if (!in.flag("the chains' presence")) return std::nullopt;
  SavedChains saved;
  saved.draws.backend = read_kind(in, "the chains' backend");
  saved.draws.inner = read_kind(in, "the chains' inner regression");
  saved.draws.alpha = in.f64("the chains' alpha");
  if (in.flag("the fitted table's presence")) {
    const std::uint64_t rows = in.u64("the fitted table's rows");
    const std::uint64_t cols = in.u64("the fitted table's columns");
    std::vector<double> values = in.f64s("the fitted table");
    // The fitted table must have at least one column and exactly as many columns as the means, and
    // its size is checked in the same overflow-free way as the donor matrix.
    if (cols == 0 || cols != columns || rows > values.size() / cols || rows * cols != values.size())
      throw ValueError("the fitted table of the state holds " + std::to_string(values.size()) + " values for " +
                       std::to_string(rows) + " x " + std::to_string(cols));
    saved.training = Matrix(rows, cols, std::move(values));
  }
  // Each chain takes at least 40 bytes (four generator words plus a round count), so a count
  // larger than the remaining bytes can hold is refused before `resize` allocates.
  const std::size_t count = in.count("the chains", 4 * 8 + 8);
  saved.chains.resize(count);
  for (mice::model::Chain& chain : saved.chains) {
    for (auto& word : chain.generator) word = in.u64("a chain's generator word");
    // Each step takes at least 32 bytes, three vector lengths and sigma, so with 3 columns a round
    // needs at least 96 bytes.
    const std::size_t rounds = in.count("a chain's rounds", columns * (3 * 8 + 8));
    chain.rounds.resize(rounds);
    for (auto& round : chain.rounds) {
      round.resize(columns);
      for (mice::model::ChainStep& step : round) {
        step.drawn = in.f64s("a step's drawn coefficients");
        step.sigma = in.f64("a step's noise scale");
        step.fitted = in.f64s("a step's fitted coefficients");
        step.imputed = in.f64s("a step's imputed cells");
      }
    }
  }
  return saved;
}

void write(serial::Writer& out, const mice::model::Mice& model) {
  // Written in order: the generator (a present byte, then four words), the fitted iterations, the
  // means, the stored-target lists, the solvers of every round, then the chains.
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
  // Only the total over all rounds is written; the reader splits it back into rounds of one solver
  // per column.
  std::size_t solvers = 0;
  for (const auto& round : model.rounds()) solvers += round.size();
  out.u64(solvers);
  for (const auto& round : model.rounds())
    for (std::size_t j = 0; j < round.size(); ++j) {
      // The comparison is by pointer. Each list is written once and shared on read, so a solver
      // holding a different list than column j's first-round solver would not come back as it was
      // saved.
      if (round[j]->stored_values() != (lists.empty() ? nullptr : lists[j]))
        throw InternalError("the kept models of a column do not share their stored values");
      round[j]->write(out);
    }
  write_chains(out, model);
}

void read(serial::Reader& in, bool fitted, mice::model::Mice& model) {
  std::optional<std::array<std::uint64_t, 4>> generator;
  if (in.flag("the generator's presence")) {
    generator.emplace();
    for (auto& word : *generator) word = in.u64("a generator word");
  }
  const std::uint64_t iterations = in.u64("the fitted iterations");
  std::optional<simple::ColumnMeans> means = read_means(in);
  // An unfitted state has no means, and then no columns: no lists, solvers or chain steps can
  // follow.
  const std::size_t columns = means ? means->size() : 0;
  using Round = mice::model::Mice::Round;
  std::vector<Round> rounds;
  if (!serial::layout_of(in.version()).every_round) {
    // Version 1 kept the last round's solvers only, which cannot reproduce the rounds that transform now replays.
    if (fitted)
      throw ValueError("this fitted Mice was saved in state format version 1, which keeps only the last round's "
                       "solvers; fit the imputer again");
    // An unfitted version 1 state must keep zero solvers; any count is refused before a solver is
    // read.
    if (in.count("the solvers", 1 + 8) != 0) throw ValueError("the state keeps solvers but no fitted means");
  } else {
    // Each list takes at least its 8-byte length; there are either none or one per column.
    const std::size_t list_count = in.count("the stored-target lists", 8);
    if (list_count != 0 && list_count != columns)
      throw ValueError("the state keeps " + std::to_string(list_count) + " stored-target lists for " +
                       std::to_string(columns) + " columns");
    std::vector<DonorList> lists;
    lists.reserve(list_count);
    for (std::size_t j = 0; j < list_count; ++j) {
      const std::vector<double> targets = in.f64s("a column's stored targets");
      // A shared list with no targets cannot be used by a matching solver, so it is refused here
      // rather than later.
      if (targets.empty()) throw ValueError("a predictive mean matching solver of the state stores no target");
      lists.push_back(std::make_shared<const mice::backend::DonorIndex>(targets));
    }
    const std::size_t count = in.count("the solvers", 1 + 8);
    // With 3 columns, 6 solvers make two rounds while 7 are refused; with no columns, only 0 is
    // accepted, which also keeps `k % columns` below from dividing by zero.
    if (columns == 0 ? count != 0 : count % columns != 0)
      throw ValueError("the state keeps " + std::to_string(count) + " solvers for " + std::to_string(columns) +
                       " columns");
    for (std::size_t k = 0; k < count; ++k) {
      // Every `columns` solvers begin a new round; for example, with 3 columns, k = 3 starts the
      // second round.
      if (k % columns == 0) rounds.emplace_back().reserve(columns);
      const std::size_t j = k % columns;
      // Column j's solver is read with the column count and the list it shared when written.
      std::unique_ptr<Solver> solver = mice::backend::read_solver(in, {columns, lists.empty() ? nullptr : lists[j]});
      // When lists are present, every solver must use its list, which mirrors the writer's
      // all-or-nothing `donor_lists`.
      if (!lists.empty() && !solver->stored_values())
        throw ValueError("the state keeps stored targets for solvers that do not match donors");
      rounds.back().push_back(std::move(solver));
    }
  }
  std::optional<SavedChains> chains;
  // Only version 3 and later states carry the chains' presence byte; earlier ones end after the
  // solvers.
  if (serial::layout_of(in.version()).chains) chains = read_chains(in, columns);
  in.finish();
  check_fitted(fitted, means.has_value());
  // Chains and point solvers are mutually exclusive; a state with chains is restored through
  // `restore_chains` and never reaches `restore`.
  if (chains) {
    if (!means) throw ValueError("the state keeps chains but no fitted means");
    if (!rounds.empty()) throw ValueError("the state keeps both chains and point solvers");
    model.restore_chains(generator, std::move(chains->chains), std::move(chains->training), chains->draws,
                         std::move(*means), iterations);
    return;
  }
  model.restore(generator, std::move(rounds), std::move(means), iterations);
}

void write(serial::Writer& out, const missforest::model::MissForest& model) {
  // The generator is written as eight 32-bit key words, then the stream, the block counter and the
  // words read, so `ChaCha12::restore` resumes the same sequence.
  const auto& rng = model.rng();
  for (const std::uint32_t word : rng.key()) out.u32(word);
  out.u64(rng.stream());
  out.u64(rng.counter());
  out.u64(rng.words_read());
  write_means(out, model.means());
  out.u64(model.forests().size());
  for (const RandomForest& forest : model.forests()) forest.write(out);
  // Only a model with a categorical column writes its kinds: every other state stays as it was, byte for byte.
  if (model.kinds().empty()) return;
  out.u64(model.kinds().size());
  for (std::size_t j = 0; j < model.kinds().size(); ++j) {
    out.u8(model.kinds()[j].categorical ? 1 : 0);
    out.u32(model.kinds()[j].levels);
    // `seen_levels` is read at the same index as `kinds`, so it must hold one list per column.
    out.u64(model.seen_levels()[j].size());
    for (const std::uint32_t level : model.seen_levels()[j]) out.u32(level);
  }
}

void read(serial::Reader& in, bool fitted, missforest::model::MissForest& model) {
  std::array<std::uint32_t, 8> key{};
  for (auto& word : key) word = in.u32("a generator key word");
  const std::uint64_t stream = in.u64("the generator's stream");
  const std::uint64_t counter = in.u64("the generator's block counter");
  const std::uint64_t words_read = in.u64("the generator's words read");
  const auto rng = missforest::model::ChaCha12::restore(key, stream, counter, words_read);
  std::optional<simple::ColumnMeans> means = read_means(in);
  const std::size_t columns = means ? means->size() : 0;
  // Each forest is taken to need at least 40 bytes, and there must be exactly one forest per
  // column.
  const std::size_t count = in.count("the forests", 5 * 8);
  if (count != columns)
    throw ValueError("the state holds " + std::to_string(count) + " forests for " + std::to_string(columns) +
                     " columns");
  std::vector<RandomForest> forests;
  forests.reserve(count);
  // `columns - 1` is only evaluated inside the loop, where count == columns >= 1, so it never
  // wraps around; for example, 4 columns gives 3.
  for (std::size_t j = 0; j < count; ++j) forests.push_back(RandomForest::read(in, columns - 1));
  missforest::model::MissForest::Categories categories;
  // From version 3 on, the column kinds follow when a column is categorical; a state without them ends here.
  if (in.version() >= 3 && in.remaining() != 0) {
    // Each kind takes at least 13 bytes: a flag, a u32 level count and the 8-byte length of its
    // seen-level list.
    const std::size_t kinds = in.count("the column kinds", 1 + 4 + 8);
    if (kinds != columns)
      throw ValueError("the state holds " + std::to_string(kinds) + " column kinds for " + std::to_string(columns) +
                       " columns");
    categories.kinds.resize(kinds);
    categories.seen.resize(kinds);
    for (std::size_t j = 0; j < kinds; ++j) {
      categories.kinds[j].categorical = in.flag("a column's kind");
      categories.kinds[j].levels = in.u32("a column's level count");
      const std::size_t seen = in.count("a column's seen levels", 4);
      categories.seen[j].reserve(seen);
      for (std::size_t k = 0; k < seen; ++k) categories.seen[j].push_back(in.u32("a seen level"));
    }
  }
  in.finish();
  check_fitted(fitted, means.has_value());
  model.restore(std::move(forests), std::move(means), rng, std::move(categories));
}

// The number of columns a fit learned, taken from the means' length; absent before a fit.
// ConstantImputer never reports a count.
std::optional<std::size_t> fitted_columns(const simple::SimpleImputer& model) { return column_count(model.fills); }

std::optional<std::size_t> fitted_columns(const constant::ConstantImputer&) { return std::nullopt; }

std::optional<std::size_t> fitted_columns(const knn::KnnImputer& model) {
  if (!model.fitted_data) return std::nullopt;
  return model.fitted_data->cols;
}

std::optional<std::size_t> fitted_columns(const mice::model::Mice& model) {
  return column_count(model.fitted_means());
}

std::optional<std::size_t> fitted_columns(const missforest::model::MissForest& model) {
  return column_count(model.means());
}

// The learned state's size in memory, counting only its values and not any container overhead.
std::size_t learned_bytes(const simple::SimpleImputer& model) { return means_bytes(model.fills); }

std::size_t learned_bytes(const knn::KnnImputer& model) {
  return model.fitted_data ? model.fitted_data->size() * sizeof(double) : 0;
}

std::size_t learned_bytes(const mice::model::Mice& model) {
  std::size_t bytes = means_bytes(model.fitted_means());
  // Shared lists are counted once, not once per round that uses them.
  for (const DonorList& list : donor_lists(model)) bytes += list->size() * sizeof(double);
  for (const auto& round : model.rounds())
    for (const auto& solver : round) bytes += solver->learned_bytes();
  if (model.training()) bytes += model.training()->size() * sizeof(double);
  for (const mice::model::Chain& chain : model.chains()) {
    bytes += sizeof(chain.generator);
    for (const auto& round : chain.rounds)
      for (const mice::model::ChainStep& step : round)
        bytes += (step.drawn.size() + 1 + step.fitted.size() + step.imputed.size()) * sizeof(double);
  }
  return bytes;
}

std::size_t learned_bytes(const missforest::model::MissForest& model) {
  std::size_t bytes = means_bytes(model.means());
  for (const RandomForest& forest : model.forests()) bytes += forest.learned_bytes();
  // Kinds and seen levels only add to the total when the model has a categorical column, which
  // matches what the writer saves.
  bytes += model.kinds().size() * sizeof(imputer::ColumnKind);
  for (const auto& seen : model.seen_levels()) bytes += seen.size() * sizeof(std::uint32_t);
  return bytes;
}

}  // namespace imputer::state
