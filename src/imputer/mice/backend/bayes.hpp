// Bayesian ridge regression: the weight and noise precisions chosen by evidence maximisation, and the
// eigenbasis of the centred predictors' cross-products that it and the posterior draws work in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imputer/mice/backend/solver.hpp"

namespace imputer::mice::backend {

// The centred predictors Xc = X − x̄ (n ≥ 1 rows, q columns) and targets y of one regression, in the eigenbasis of
// G = Xcᵀ Xc + ridge · I = Q diag(λ) Qᵀ.
struct CentredGram {
  std::size_t rows = 0;
  std::vector<double> means;        // x̄, one per predictor
  double mean_y = 0.0;              // ȳ
  double centred_squares = 0.0;     // Σ (y_i − ȳ)²
  std::vector<double> eigenvalues;  // λ, ascending; those below zero by rounding are taken as zero
  std::vector<double> vectors;      // Q, column-major q x q: eigenvector i is column i
  std::vector<double> projected;    // c = Qᵀ Xcᵀ y
  std::size_t size() const { return eigenvalues.size(); }
  // Q · z for coordinates z in the eigenbasis.
  std::vector<double> rotate(std::span<const double> z) const;
};

// The cross-products summed block by block of centred rows (the predictors are only read), then LAPACK dsyev.
CentredGram centred_gram(const Columns& x, std::span<const double> y, double ridge);

// Bayesian ridge regression with Gamma(1e-6, 1e-6) priors on the noise precision α and the weight precision λ.
// From α = 1 / (Var y + ε) and λ = 1, each iteration sets the weights to the posterior mean
// w = (Xcᵀ Xc + λ/α I)⁻¹ Xcᵀ y, then γ = Σ α λ_i / (λ + α λ_i), λ = (γ + 2e-6) / (Σ w² + 2e-6) and
// α = (n − γ + 2e-6) / (SSE + 2e-6), where SSE = Σ (y_i − ȳ − xc_i · w)² is found from the eigenbasis (Σ (y − ȳ)²
// − 2 wᵀ Xcᵀ y + Σ λ_i (Qᵀ w)_i², so an iteration costs O(q²)). It stops once the weights moved by less than 1e-3
// in total (Σ |Δw|) after the first iteration, or after 300, and the weights are computed once more with the final
// α and λ. The posterior of the weights is then N(w, Σ) with Σ = Q diag(1 / (α λ_i + λ)) Qᵀ.
struct Evidence {
  std::vector<double> weights;
  std::vector<double> coordinates;  // Qᵀ w
  double alpha = 0.0;               // the noise precision
  double lambda = 0.0;              // the weight precision
  std::size_t iterations = 0;
};
Evidence maximise_evidence(const CentredGram& gram);

// The solver of `Evidence`, with an intercept ȳ − x̄ · w.
class BayesianRidge final : public Solver {
 public:
  BayesianRidge() = default;
  // A fitted solver from saved parts.
  BayesianRidge(std::vector<double> coefficients, double alpha, double lambda)
      : coefficients_(std::move(coefficients)), alpha_(alpha), lambda_(lambda) {}

  bool bias() const override { return true; }
  const std::optional<std::vector<double>>& coefficients() const override { return coefficients_; }
  void fit_columns(Columns& x, std::span<const double> y) override;
  std::unique_ptr<Solver> clone() const override { return std::make_unique<BayesianRidge>(*this); }
  // The precisions the last fit chose.
  double alpha() const { return alpha_; }
  double lambda() const { return lambda_; }

  // Record: the noise precision, the weight precision, then the coefficients.
  static constexpr std::uint8_t kKind = 4;
  static std::unique_ptr<Solver> read(serial::Reader& in, const SavedSolverContext& context);

 private:
  std::uint8_t kind() const override { return kKind; }
  void write_body(serial::Writer& out) const override {
    out.f64(alpha_);
    out.f64(lambda_);
    out.f64s(saved_coefficients());
  }

  std::optional<std::vector<double>> coefficients_;
  double alpha_ = 0.0;
  double lambda_ = 0.0;
};

}  // namespace imputer::mice::backend
