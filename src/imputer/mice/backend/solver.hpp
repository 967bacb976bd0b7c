// The regression interface of the chained-equation imputer and its two linear solvers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imputer/matrix.hpp"
#include "imputer/serial.hpp"

namespace imputer::mice::backend {

// Predictors stored column after column, as LAPACK reads them, behind one leading column of room: predictor j
// is values[(j + 1) · rows, (j + 2) · rows). A solver may fill the room (with its intercept column) and overwrite
// every entry while it fits, so a caller refitting column after column keeps one of these and refills it.
struct Columns {
  std::size_t rows = 0;
  std::size_t cols = 0;  // predictors, not counting the room
  std::vector<double> values;
  // Set by whoever wrote the predictors after seeing that every one is finite, which spares the solver its own
  // scan; `reshape` clears it.
  bool known_finite = false;
  // The predictors' means, each summed in ascending row order and divided by `rows`, when whoever wrote them
  // summed them on the way (`column_means` gives the same bits); `reshape` clears them.
  std::optional<std::vector<double>> known_means;

  // Room for rows × cols predictors, reusing the storage.
  void reshape(std::size_t rows_, std::size_t cols_);
  double* column(std::size_t j) { return values.data() + (j + 1) * rows; }
  const double* column(std::size_t j) const { return values.data() + (j + 1) * rows; }
  // The predictors of a row-major table.
  static Columns from(MatrixView x);
};

// x̄_j over all rows of every predictor, each summed in ascending row order.
std::vector<double> column_means(const Columns& x);

// Bit 63 is set exactly when v is infinite or NaN (its exponent bits all set, so adding one to the exponent carries
// into the sign bit). OR-ing the marks of many values and testing bit 63 once keeps a copy loop free of branches.
inline std::uint64_t non_finite_mark(double v) noexcept {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL, kExponentOne = 0x0010000000000000ULL;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & kExponent) + kExponentOne;
}

class DonorIndex;

// What reading a saved solver needs besides its bytes: the column count of the table whose columns it predicts
// (an intercept and one coefficient per other column), and the stored values a matching solver draws from (null
// where no matching solver may appear).
struct SavedSolverContext {
  std::size_t columns = 0;
  std::shared_ptr<const DonorIndex> donors;
};

// A regression model predicting one column from the others. Always held through an owning pointer;
// `clone` gives an independent deep copy.
class Solver {
 public:
  virtual ~Solver() = default;

  // When set, an intercept is fitted and stored as coefficient 0.
  virtual bool bias() const = 0;
  // Absent until the first `fit`; with `bias` set, intercept first, then one weight per predictor column.
  virtual const std::optional<std::vector<double>>& coefficients() const = 0;
  // Learns new coefficients from the n x p predictors `x` and the n targets `y`, replacing the old ones.
  void fit(MatrixView x, std::span<const double> y) {
    Columns columns = Columns::from(x);
    fit_columns(columns, y);
  }
  // The same from predictors laid out column by column; their storage may be overwritten.
  virtual void fit_columns(Columns& x, std::span<const double> y) = 0;
  // One prediction per row of `x`: [1, x] · coefficients with `bias` set, x · coefficients otherwise.
  virtual std::vector<double> predict(MatrixView x) const;
  virtual std::unique_ptr<Solver> clone() const = 0;

  // The saved record: the solver's kind byte, then its body. A matching solver's stored values are not part of it:
  // their owner writes them once for all the solvers that share them.
  void write(serial::Writer& out) const {
    out.u8(kind());
    write_body(out);
  }
  // What it learned, in bytes at the widths it holds them (coefficients, generator words): the yardstick of a
  // saved state's size.
  virtual std::size_t learned_bytes() const;
  // The stored values it draws from; null for solvers that draw nothing.
  virtual std::shared_ptr<const DonorIndex> stored_values() const { return nullptr; }

  // Fits on targets that stay the same from call to call (one column refitted round after round): what the solver
  // builds from the targets alone is built into `from_targets` on the first call and reused after, so the copies
  // kept of each round share it. A solver that builds nothing from the targets fits as `fit_columns` does.
  virtual void refit_columns(Columns& x, std::span<const double> y,
                             std::shared_ptr<const DonorIndex>& from_targets) {
    static_cast<void>(from_targets);
    fit_columns(x, y);
  }
  // The four words of the generator a solver draws from; absent for one that draws nothing.
  virtual std::optional<std::array<std::uint64_t, 4>> generator_state() const { return std::nullopt; }
  // Puts the generator back at `state`; InternalError for a solver that draws nothing.
  virtual void restore_generator(const std::array<std::uint64_t, 4>& state);
  // Whether `predict` draws, so that it changes the solver.
  bool draws() const { return generator_state().has_value(); }

 protected:
  virtual std::uint8_t kind() const = 0;
  virtual void write_body(serial::Writer& out) const = 0;
  // The coefficients of a fitted solver with an intercept, the only kind a saved state keeps.
  const std::vector<double>& saved_coefficients() const;

  Solver() = default;
  Solver(const Solver&) = default;
  Solver& operator=(const Solver&) = default;
};

// The n x (p + 1) matrix [1, x]: column 0 all ones, then the columns of `x` in order.
Matrix add_bias_column(MatrixView x);

// Least squares: the normal equations where they are well-conditioned, LAPACK dgelsd otherwise, so a
// rank-deficient problem gets the minimum-norm solution.
class LinearRegression final : public Solver {
 public:
  explicit LinearRegression(bool bias = true) : bias_(bias) {}
  // A fitted solver from saved coefficients.
  LinearRegression(std::vector<double> coefficients, bool bias) : coefficients_(std::move(coefficients)), bias_(bias) {}

  bool bias() const override { return bias_; }
  const std::optional<std::vector<double>>& coefficients() const override { return coefficients_; }
  void fit_columns(Columns& x, std::span<const double> y) override;
  std::unique_ptr<Solver> clone() const override { return std::make_unique<LinearRegression>(*this); }

  // Record: the coefficients.
  static constexpr std::uint8_t kKind = 1;
  static std::unique_ptr<Solver> read(serial::Reader& in, const SavedSolverContext& context);

 private:
  std::uint8_t kind() const override { return kKind; }
  void write_body(serial::Writer& out) const override { out.f64s(saved_coefficients()); }

  std::optional<std::vector<double>> coefficients_;
  bool bias_;
};

// Ridge regression on the centred predictors Xc = U diag(s) Vᵀ: w = V diag(s / (s² + alpha)) Uᵀ y and intercept
// ȳ − x̄ · w. `alpha` is used as given, unscaled. The weights are those of the normal equations where they are
// well-conditioned, and of the singular value decomposition otherwise (see `ridge_weights`).
class Ridge final : public Solver {
 public:
  explicit Ridge(double alpha, bool bias = true) : alpha_(alpha), bias_(bias) {}
  // A fitted solver from saved coefficients.
  Ridge(double alpha, std::vector<double> coefficients, bool bias)
      : alpha_(alpha), coefficients_(std::move(coefficients)), bias_(bias) {}

  double alpha() const { return alpha_; }
  bool bias() const override { return bias_; }
  const std::optional<std::vector<double>>& coefficients() const override { return coefficients_; }
  void fit_columns(Columns& x, std::span<const double> y) override;
  std::unique_ptr<Solver> clone() const override { return std::make_unique<Ridge>(*this); }

  // Record: alpha, then the coefficients.
  static constexpr std::uint8_t kKind = 2;
  static std::unique_ptr<Solver> read(serial::Reader& in, const SavedSolverContext& context);

 private:
  std::uint8_t kind() const override { return kKind; }
  void write_body(serial::Writer& out) const override {
    out.f64(alpha_);
    out.f64s(saved_coefficients());
  }

  double alpha_;
  std::optional<std::vector<double>> coefficients_;
  bool bias_;
};

// The routes to the solvers' coefficients. `a` and `centred` are n x q column-major matrices with leading
// dimension n; `y` holds the n targets.
//
// Least squares by LAPACK dgelsd with RCOND = −1: a rank-deficient problem gets the minimum-norm solution.
// Overwrites `a`.
std::vector<double> least_squares_by_svd(double* a, std::size_t n, std::size_t q, std::span<const double> y);
// Ridge weights by the thin singular value decomposition of the centred predictors (dgesvd, job "S"):
// w = V_k diag(s_i / (s_i² + alpha)) U_kᵀ y with k = min(n, q), y uncentred. Nothing is cut off, so alpha = 0 with
// a zero singular value gives NaN. Overwrites `centred`.
std::vector<double> ridge_weights_by_svd(double* centred, std::size_t n, std::size_t q, std::span<const double> y,
                                         double alpha);
// The solution of the normal equations (Aᵀ A + alpha I) c = Aᵀ y with A = `a` less `means` in every row (empty:
// nothing subtracted), which is the least-squares solution for alpha = 0 and the ridge weights for centred
// predictors: the system is scaled to a unit diagonal, factorised by Cholesky and solved. One pass over `a` instead
// of a decomposition of it. Absent when the scaled system is not positive definite or its estimated condition
// number exceeds kMaxNormalCondition, where rounding could move the result visibly from the decompositions' (the
// solvers then take those). Reads `a` only.
std::optional<std::vector<double>> solve_normal_equations(const double* a, std::size_t n, std::size_t q,
                                                          std::span<const double> means, std::span<const double> y,
                                                          double alpha);
inline constexpr double kMaxNormalCondition = 1e4;

// A solver saved by `Solver::write`, built by the reader of its kind. Unknown kinds, and coefficient counts other
// than `context.columns`, are refused with ValueError.
std::unique_ptr<Solver> read_solver(serial::Reader& in, const SavedSolverContext& context);

// The solvers a Mice can be built with.
enum class SolverKind : std::uint8_t { Linear, Ridge, Pmm, Bayes };

// The targets match the rows, and every value is finite: LAPACK's scaling steps reject infinities and NaN
// (printing a complaint and carrying on with meaningless numbers), so such a fit ends here instead (InternalError
// naming `solver`).
void check_fit_inputs(const Columns& x, std::span<const double> y, const char* solver);

// A LinearRegression for `Linear`, a Ridge with `alpha` for `Ridge`, a BayesianRidge for `Bayes`, all with `bias`
// set; `Pmm` is not a regression of its own (InternalError).
std::unique_ptr<Solver> make_linear_solver(SolverKind kind, double alpha);

}  // namespace imputer::mice::backend
