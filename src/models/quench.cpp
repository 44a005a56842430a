/*
 * Forecasts where a local minimisation will settle. It fits a straight line to the logarithms of
 * the positive energy decrements against their iteration index, then subtracts the summed
 * geometric tail from the last energy. The result is compared with a reference to decide whether
 * to give up.
 */
#include "models/quench.hpp"

#include <cmath>

namespace tamsel::quench {

std::optional<QuenchForecast> QuenchPredictor::predict() const {
  const std::size_t len = trace.size();
  if (len < min_len || len < 2) return std::nullopt;

  // Points (t = i, y = ln d_i) for the finite positive decrements d_i = trace[i] - trace[i + 1].
  std::vector<double> ts, ys;
  for (std::size_t i = 0; i + 1 < len; ++i) {
    const double d = trace[i] - trace[i + 1];
    if (d > 0.0 && std::isfinite(d)) {
      ts.push_back(static_cast<double>(i));
      ys.push_back(std::log(d));
    }
  }
  const std::size_t m = ts.size();
  if (m < 3) return std::nullopt;

  const double mf = static_cast<double>(m);
  double t_sum = 0.0, y_sum = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    t_sum += ts[k];
    y_sum += ys[k];
  }
  const double t_bar = t_sum / mf;
  const double y_bar = y_sum / mf;
  double stt = 0.0, sty = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    stt += (ts[k] - t_bar) * (ts[k] - t_bar);
    sty += (ts[k] - t_bar) * (ys[k] - y_bar);
  }
  if (!(stt > 0.0)) return std::nullopt;
  const double beta = sty / stt;
  if (!(beta < 0.0)) return std::nullopt;
  // A slope so slightly negative that exp rounds to exactly 1 would make 1 − ratio zero below, and
  // this test catches it.
  const double ratio = std::exp(beta);
  if (!(ratio < 1.0)) return std::nullopt;
  const double alpha = y_bar - beta * t_bar;

  double ss = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double r = ys[k] - (beta * ts[k] + alpha);
    ss += r * r;
  }
  const double s = std::sqrt(ss / (mf - 2.0));  // m >= 3, so m - 2 >= 1

  // The fitted decrement of the last pair, and the sum of all later ones of the geometric sequence.
  const double next = std::exp(beta * static_cast<double>(len - 2) + alpha);
  const double geometric = ratio / (1.0 - ratio);
  const double tail = next * geometric;
  // The residual spread s and the slope's standard error s/√stt, scaled by the geometric factor,
  // combine into a relative error of the tail, which |tail| then turns into an absolute one.
  const double slope_term = s / std::sqrt(stt) * geometric;
  return QuenchForecast{trace[len - 1] - tail,
                        std::sqrt(slope_term * slope_term + s * s) * std::fabs(tail), ratio};
}

bool QuenchPredictor::abandon(double reference) const {
  const auto f = predict();
  if (!f || !std::isfinite(f->std_error)) return false;
  return f->asymptote - z * f->std_error > reference + margin;
}

}  // namespace tamsel::quench
