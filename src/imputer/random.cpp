// The variates drawn from the shared generator that need more than a line.
#include "imputer/random.hpp"

#include <cmath>
#include <string>

namespace imputer {

double standard_gamma(Xoshiro256pp& generator, double shape) {
  if (!(shape > 0.0) || !std::isfinite(shape))
    throw InternalError("a gamma variate was asked for with shape " + std::to_string(shape));
  if (shape < 1.0) {
    const double boosted = standard_gamma(generator, shape + 1.0);
    return boosted * std::pow(generator.open_unit(), 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double x = standard_normal(generator);
    const double t = 1.0 + c * x;
    const double u = generator.open_unit();
    // The uniform is drawn on every try, also when t ≤ 0 rejects it, so each try takes the same outputs.
    if (t <= 0.0) continue;
    const double v = t * t * t;
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

}  // namespace imputer
