// Step-by-step replays of the single-chain tempered descents (gap-proportional, window-temperature
// and whitened window descent). Each twin below is written from the drivers' rules and draws from a
// second generator seeded as the driver's own: the budget split, the start and its redraws, every
// draw of a proposal, the temperature, the acceptance and step-scale rule, the switch to
// per-coordinate steps, the stall polish and restart, the closing polish or poll, and the counts.
// Only the platform is taken from the code: the variates, reflection into the box, clipping, the
// whitened chain state's four operations and the bounded polish. A run must make exactly the twin's
// objective and gradient calls, bit for bit, and report what the twin reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "engine/movekernel.hpp"
#include "methods/amsa.hpp"
#include "methods/bfwt.hpp"
#include "methods/gpmd.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/tempered_frame.hpp"
#include "sa_fixtures.hpp"
#include "test_objectives.hpp"

namespace {

using V = std::vector<double>;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using test_objectives::bumpy;
using test_objectives::bumpy_grad;
namespace amsa = tamsel::methods::amsa;
namespace bfwt = tamsel::methods::bfwt;
namespace gpmd = tamsel::methods::gpmd;
using bfwt::WindowMode;
using Polishes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// Landscapes

enum class Landscape {
  Bumpy,  // a tilted bowl with ripples: distinct values everywhere
  Holes,  // plateaus of floor(2·|x|²), NaN where x_1 > 3.5 and +inf where x_0 > 2.8
  Flat,   // 1 everywhere, with a gradient of ones the values never show
  Ladder, // wherever it is asked, each call answers 2 % more than the one before: every
          // proposal is uphill and the chain climbs away from its best, the start
};

// The values are multiplied by `scale`: at 1e-12 the differences a step makes are of the order
// of the gap's floor, so the temperature decides acceptances from the first step on.
std::function<double(const V&)> values(Landscape l, double scale) {
  switch (l) {
    case Landscape::Bumpy:
      return [scale](const V& x) { return scale * bumpy(x); };
    case Landscape::Holes:
      return [scale](const V& x) {
        if (x.size() > 1 && x[1] > 3.5) return kNan;
        if (x[0] > 2.8) return kInf;
        return scale * std::floor(2.0 * test_objectives::sphere(x));
      };
    case Landscape::Ladder:
      return [scale, calls = std::make_shared<double>(0.0)](const V&) {
        return scale * std::pow(1.02, (*calls)++);
      };
    case Landscape::Flat:
      break;
  }
  return [](const V&) { return 1.0; };
}

std::function<V(const V&)> slopes(Landscape l, double scale) {
  switch (l) {
    case Landscape::Bumpy:
      return [scale](const V& x) {
        V g = bumpy_grad(x);
        for (double& v : g) v *= scale;
        return g;
      };
    case Landscape::Holes:
      return [scale](const V& x) {
        V g = test_objectives::sphere_grad(x);
        for (double& v : g) v *= 2.0 * scale;
        return g;
      };
    case Landscape::Ladder:
      return [scale](const V& x) { return V(x.size(), scale); };
    case Landscape::Flat:
      break;
  }
  return [](const V& x) { return V(x.size(), 1.0); };
}

// ---------------------------------------------------------------------------------------------
// The twins' shared rules

struct Split {
  std::uint64_t total, reserve, chain;
};

// B = max(budget, 4); R = min(floor(B/4), B - 2), or 0 without a reserve; C = max(B - R, 2).
Split split_of(std::uint64_t budget, bool with_reserve) {
  const std::uint64_t b = std::max<std::uint64_t>(budget, 4);
  const auto quarter = static_cast<std::uint64_t>(std::floor(0.25 * static_cast<double>(b)));
  const std::uint64_t r = with_reserve ? std::min(quarter, b - 2) : 0;
  return {b, r, std::max<std::uint64_t>(b - r, 2)};
}

// NaN ranks above every number, so a NaN best gives way to the first value that is not NaN.
bool lower(double v, double than) { return v < than || (std::isnan(than) && !std::isnan(v)); }

V uniform_point(const orvek::Bounds& box, orvek::Rng& rng) {
  V x(box.dims);
  for (std::size_t i = 0; i < box.dims; ++i)
    x[i] = orvek::uniform01(rng) * (box.high[i] - box.low[i]) + box.low[i];
  return box.clip(x);
}

// The cosine half of Box-Muller, u1 first, u1 floored at 1e-12.
double cos_normal(orvek::Rng& rng) {
  const double u1 = orvek::uniform01(rng);
  const double u2 = orvek::uniform01(rng);
  return std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-12))) * std::cos(2.0 * std::numbers::pi * u2);
}

double mean_width(const orvek::Bounds& box) {
  double s = 0.0;
  for (std::size_t i = 0; i < box.dims; ++i) s += std::fabs(box.high[i] - box.low[i]);
  return std::fmax(s / static_cast<double>(box.dims), 1e-12);
}

double isotropic_step(double z, std::size_t d, double s) {
  const double m = std::fmax(0.2 * z / std::sqrt(static_cast<double>(d)), 1e-4 * z);
  return std::fmax(m * std::exp(s), 1e-14);
}

struct Window {
  double temperature;
  WindowMode mode;
};

// T_des = ½·gap/d inside [b / ln(units_left + e), 2·gap/d]; an empty or inverted window uses
// its lower edge.
Window window(double gap, std::size_t d, double b, std::uint64_t units_left) {
  const double dd = static_cast<double>(d);
  const double t_des = (gap * 0.5) / dd, t_hi = (gap * 2.0) / dd;
  const double t_lo = b / std::log(static_cast<double>(units_left) + 2.718281828459045);
  if (!(t_hi > t_lo)) return {t_lo, WindowMode::EscapeForced};
  if (t_lo > t_des) return {t_lo, WindowMode::EscapeFloor};
  return {t_hi < t_des ? t_hi : t_des, t_des > t_hi ? WindowMode::DescentCap : WindowMode::Design};
}

// What a twin expects of a run: its calls, its result, and what the chain went through.
struct Twin {
  FnObjective tape;        // every objective call the run must make, in order
  FnGradient grad_tape;    // every gradient call
  const FnGradient* grad;  // &grad_tape, or null for a run without a gradient
  Split split;
  std::uint64_t n = 0, g = 0;
  V best_x;
  double best_f = kNan;
  std::uint64_t n_accept = 0, n_propose = 0, n_reseeds = 0;
  WindowMode last_mode = WindowMode::Design;
  // Uphill acceptance draws the temperature decided (0.05 < p < 0.95): at a gap above its
  // floor of 1e-12, and at the window's lower edge.
  std::uint64_t decided_above_gap_floor = 0, decided_at_lower_edge = 0;
  Polishes stall_polishes;  // (units spent before it, allowance) of each stall polish

  Twin(std::function<double(const V&)> fn, std::function<V(const V&)> grad_fn, orvek::Bounds box,
       bool with_grad, std::uint64_t budget, bool with_reserve)
      : tape(std::move(box), std::move(fn)), grad_tape(std::move(grad_fn)),
        grad(with_grad ? &grad_tape : nullptr), split(split_of(budget, with_reserve)) {}
  Twin(Landscape l, double scale, orvek::Bounds box, bool with_grad, std::uint64_t budget,
       bool with_reserve)
      : Twin(values(l, scale), slopes(l, scale), std::move(box), with_grad, budget, with_reserve) {}

  std::uint64_t units() const { return n + g; }

  double eval(const V& x) {
    ++n;
    return tape.eval(x);
  }

  void offer(const V& x, double f) {
    if (!lower(f, best_f)) return;
    best_x = x;
    best_f = f;
  }

  // The bounded polish of a copy of the best point (step0 0.1); it replaces the best only with a
  // finite, strictly lower value.
  bool polish(std::uint64_t max_fevals, double grad_tol) {
    const auto r = tamsel::methods::local_polish::projected_gradient_polish(
        tape, *grad, best_x, max_fevals, 0.1, grad_tol);
    n += r.n_evals;
    g += r.n_grads;
    if (!std::isfinite(r.best_val) || !lower(r.best_val, best_f)) return false;
    best_x = r.best_pos;
    best_f = r.best_val;
    return true;
  }

  // The closing polish: with a gradient, R >= 4 and B - units >= 4, on min(B - units, R).
  void polish_tail(double grad_tol) {
    if (grad == nullptr || split.reserve < 4 || split.total < units() + 4) return;
    polish(std::min(split.total - units(), split.reserve), grad_tol);
  }

  void count_draw(double p, bool above_gap_floor, bool at_lower_edge) {
    if (!(p > 0.05 && p < 0.95)) return;
    if (above_gap_floor) ++decided_above_gap_floor;
    if (at_lower_edge) ++decided_at_lower_edge;
  }

  std::uint64_t n_evals() const { return std::min(n, split.total); }
  std::uint64_t n_grads() const { return std::min(g, split.total - n_evals()); }
};

// The acceptance and step-scale rule of the gap-proportional and window-temperature chains.
struct TwinScale {
  double s = 0.0;
  std::uint64_t k = 0;

  // Discarded (nullopt) for a non-finite value, else whether the proposal is accepted.
  std::optional<bool> judge(double f_new, double f_cur, double temp, double gap, bool lower_edge,
                            orvek::Rng& rng, Twin& t) {
    if (!std::isfinite(f_new)) return std::nullopt;
    const double delta = f_new - (std::isnan(f_cur) ? kInf : f_cur);
    k += 1;
    const double rate = 1.0 / (static_cast<double>(k) + 10.0);
    bool accepted = delta <= 0.0;
    if (!accepted) {
      const double p = std::exp(-delta / std::fmax(temp, 1e-300));
      t.count_draw(p, gap > 1e-12, lower_edge);
      accepted = p > orvek::uniform01(rng);
    }
    s = accepted ? s + 0.6799999999999999 * rate : s - 0.32 * rate;
    s = std::fmin(4.0, std::fmax(-8.0, s));
    return accepted;
  }
};

V start_from(const orvek::Bounds& box, const std::optional<V>& x0, orvek::Rng& rng) {
  return x0 ? box.clip(*x0) : uniform_point(box, rng);
}

// ---------------------------------------------------------------------------------------------
// Gap-proportional descent

void gpmd_twin(Twin& t, std::uint64_t seed, const std::optional<V>& x0) {
  const orvek::Bounds& box = t.tape.box;
  const std::size_t d = box.dims;
  orvek::Rng rng(seed ^ 0x9E3779B97F4A7C15ULL), start_rng(seed);
  V x = start_from(box, x0, start_rng);
  double f_cur = t.eval(x);
  t.best_x = x;
  t.best_f = f_cur;
  while (!std::isfinite(f_cur) && t.n < 9 && t.n < t.split.chain) {
    x = uniform_point(box, rng);
    f_cur = t.eval(x);
    if (std::isfinite(f_cur)) {
      t.best_x = x;
      t.best_f = f_cur;
    }
  }

  V mean = x, scatter(d, 0.0);
  std::uint64_t points = 1;  // S
  TwinScale scale;
  const double z = mean_width(box);
  while (t.n < t.split.chain) {
    const double sigma = isotropic_step(z, d, scale.s);
    V y(d);
    for (std::size_t i = 0; i < d; ++i) {
      const double zi = cos_normal(rng);
      if (points >= 2 * d) {
        const double var =
            scatter[i] / std::fmax(static_cast<double>(points) - 1.0, 1.0) + z * (z * 1e-8);
        y[i] = x[i] + sigma * (std::fmax(std::sqrt(std::fmax(var, 0.0)), 1e-14) * zi);
      } else {
        y[i] = x[i] + sigma * zi;
      }
    }
    y = tamsel::movekernel::reflect_into_box(y, box);
    const double f_new = t.eval(y);
    t.n_propose += 1;
    const double gap = std::fmax(f_cur - t.best_f, 1e-12);
    const double temp = 0.5 * gap / static_cast<double>(d);
    if (!scale.judge(f_new, f_cur, temp, gap, false, rng, t).value_or(false)) continue;
    x = y;
    f_cur = f_new;
    t.n_accept += 1;
    t.offer(y, f_new);
    const double m = static_cast<double>(points + 1);
    for (std::size_t i = 0; i < d; ++i) {
      const double delta = y[i] - mean[i];
      mean[i] = mean[i] + delta / m;
      scatter[i] = scatter[i] + delta * (y[i] - mean[i]);
    }
    points += 1;
  }

  if (t.split.reserve < 4) return;
  if (t.grad != nullptr) {
    t.polish_tail(1e-8);
    return;
  }
  // The coordinate poll: a minus then a plus trial of a tenth of the axis width per coordinate
  // in turn, from a base that moves to each finite, strictly lower trial.
  std::uint64_t allowance = std::min(t.split.total - t.n, t.split.reserve);
  V p = t.best_x;
  double f_p = t.best_f;
  auto trial = [&](std::size_t i, double target) {
    V q = p;
    q[i] = std::fmin(std::fmax(target, box.low[i]), box.high[i]);
    const double v = t.eval(q);
    allowance -= 1;
    if (std::isfinite(v) && lower(v, f_p)) {
      p = q;
      f_p = v;
    }
    return allowance > 0 && t.n < t.split.total;
  };
  for (std::size_t c = 0; allowance > 0 && t.n < t.split.total; ++c) {
    const std::size_t i = c % d;
    const double h = 0.1 * std::fmax(std::fabs(box.high[i] - box.low[i]), 1e-12);
    if (!trial(i, p[i] - h) || !trial(i, p[i] + h)) break;
  }
  t.offer(p, f_p);
}

// ---------------------------------------------------------------------------------------------
// Window-temperature descent

void bfwt_twin(Twin& t, std::uint64_t seed, const std::optional<V>& x0, double barrier) {
  const orvek::Bounds& box = t.tape.box;
  const std::size_t d = box.dims;
  orvek::Rng rng(seed ^ 0xBFF711D1C011A715ULL), start_rng(seed);
  const double b = std::fmax(barrier, 0.0);
  V x = start_from(box, x0, start_rng);
  double f_cur = t.eval(x);
  t.best_x = x;
  t.best_f = f_cur;

  TwinScale scale;
  const double z = mean_width(box);
  while (t.n < t.split.chain) {
    const double gap = std::fmax(f_cur - t.best_f, 1e-12);
    const Window w = window(gap, d, b, t.split.chain - t.n);
    t.last_mode = w.mode;
    const double sigma = isotropic_step(z, d, scale.s);
    V y(d);
    for (std::size_t i = 0; i < d; ++i) y[i] = x[i] + sigma * cos_normal(rng);
    y = tamsel::movekernel::reflect_into_box(y, box);
    const double f_new = t.eval(y);
    const bool edge = w.mode == WindowMode::EscapeFloor || w.mode == WindowMode::EscapeForced;
    if (!scale.judge(f_new, f_cur, w.temperature, gap, edge, rng, t).value_or(false)) continue;
    x = y;
    f_cur = f_new;
    t.n_accept += 1;
    t.offer(y, f_new);
  }
  t.polish_tail(1e-8);
}

// ---------------------------------------------------------------------------------------------
// Whitened window descent

class AmsaTwin {
 public:
  AmsaTwin(Twin& t, orvek::Rng& rng, amsa::AmSaState state)
      : t_(t), rng_(rng), st_(std::move(state)) {}

  void chain() {
    const std::size_t d = t_.tape.box.dims;
    const std::uint64_t segment = std::clamp<std::uint64_t>(8 * d + 8, 32, 256);
    while (t_.units() < t_.split.chain) {
      const double f_seg = t_.best_f;
      const auto widenings = std::min<std::uint64_t>(st_.n_reseeds, 6);
      const double widen = std::pow(1.5, static_cast<double>(widenings));
      const orvek::Matrix l = st_.proposal_chol(t_.tape.box);
      for (std::uint64_t j = 0; j < segment && t_.units() < t_.split.chain; ++j) propose(l, widen);
      segment_end(f_seg);
    }
  }

  void tail() { t_.polish_tail(1e-10); }

 private:
  void propose(const orvek::Matrix& l, double widen) {
    const orvek::Bounds& box = t_.tape.box;
    const std::size_t d = box.dims;
    const double dd = static_cast<double>(d);
    const std::uint64_t left = t_.split.chain - t_.units();
    const double floor = st_.b_hat > 0.0 ? 0.0 : std::fmax(std::fabs(st_.f_cur), 1.0) * 1e-6 / dd;
    V z(d), y = st_.x;
    for (double& e : z) e = orvek::standard_normal(rng_);
    if (orvek::uniform01(rng_) < 0.15) {
      for (std::size_t i = 0; i < d; ++i) {
        const double c = std::tan((orvek::uniform01(rng_) - 0.5) * std::numbers::pi);
        y[i] = (0.1 * (box.high[i] - box.low[i])) * std::fmin(std::fmax(c, -1000.0), 1000.0) + y[i];
      }
    } else {
      const double a = (std::exp(st_.log_scale) * (2.38 / std::sqrt(dd))) * widen;
      for (std::size_t i = 0; i < d; ++i) {
        double s = l(i, 0) * z[0];
        for (std::size_t k = 1; k <= i; ++k) s += l(i, k) * z[k];
        y[i] = s * a + y[i];
      }
    }
    y = tamsel::movekernel::reflect_into_box(y, box);
    const double fy = t_.eval(y);
    if (!std::isfinite(fy)) return;
    const double gap = std::fmax(st_.f_cur - t_.best_f, 1e-12);
    const Window w = window(gap, d, std::fmax(st_.b_hat, 0.0), left);
    const double temp = std::fmax(w.temperature, floor);
    const double delta = fy - st_.f_cur;
    bool accept = delta <= 0.0;
    if (!accept && temp > 0.0) {
      const double p = std::exp(-delta / temp);
      t_.count_draw(p, gap > 1e-12, false);
      accept = p > orvek::uniform01(rng_);
    }
    st_.rm_count += 1;
    const double r = accept ? 0.6799999999999999 : -0.32;
    st_.log_scale = r / std::sqrt(static_cast<double>(st_.rm_count)) + st_.log_scale;
    st_.log_scale = std::fmin(6.0, std::fmax(-12.0, st_.log_scale));
    if (!accept && delta > 0.0)
      st_.b_hat = st_.b_hat <= 0.0 ? delta : 0.15 * delta + 0.85 * st_.b_hat;
    if (!accept) return;
    st_.x = y;
    st_.f_cur = fy;
    st_.observe(y);
    t_.offer(y, fy);
  }

  void segment_end(double f_seg) {
    if (f_seg - 1e-15 * std::fmax(std::fabs(f_seg), 1.0) > t_.best_f) {
      st_.stall = 0;
      st_.b_hat = 0.5 * st_.b_hat;
      return;
    }
    st_.stall += 1;
    if (st_.stall < 3) return;
    // The stall polish: with a gradient and more than 8 units left, on max(floor(rem/8), 8)/2.
    if (t_.grad != nullptr && t_.units() + 8 < t_.split.chain) {
      const std::uint64_t rem = t_.split.chain - t_.units();
      const std::uint64_t allowance = std::max<std::uint64_t>(rem / 8, 8) / 2;
      t_.stall_polishes.emplace_back(t_.units(), allowance);
      if (t_.polish(allowance, 1e-10)) st_.stall = 0;
    }
    if (st_.stall < 3 || t_.units() + 2 >= t_.split.chain) return;
    V p = uniform_point(t_.tape.box, rng_);
    const double fp = t_.eval(p);
    if (!std::isfinite(fp)) {
      st_.stall = 0;
      return;
    }
    t_.offer(p, fp);
    st_.reseed(p, fp);
    t_.n_reseeds += 1;
  }

  Twin& t_;
  orvek::Rng& rng_;
  amsa::AmSaState st_;
};

void amsa_twin(Twin& t, std::uint64_t seed, const std::optional<V>& x0) {
  const orvek::Bounds& box = t.tape.box;
  orvek::Rng rng(seed ^ 0xA35A11D60B5E55E5ULL);
  V x = start_from(box, x0, rng);
  double f0 = t.eval(x);
  t.best_x = x;
  t.best_f = f0;
  while (!std::isfinite(f0) && t.n < 9 && t.n < t.split.chain) {
    x = uniform_point(box, rng);
    f0 = t.eval(x);
  }
  if (!std::isfinite(f0)) return;
  t.best_x = x;
  t.best_f = f0;
  AmsaTwin run(t, rng, amsa::AmSaState(x, f0));
  run.chain();
  run.tail();
}

// ---------------------------------------------------------------------------------------------
// Comparisons

void expect_same_calls(const std::vector<V>& got, const std::vector<V>& want, const char* what) {
  EXPECT_EQ(got.size(), want.size()) << what;
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(sa_test::same_bits(got[i], want[i])) << what << " call " << i;
}

// The run's calls and the four fields every result opens with.
template <class Result>
void expect_twin_head(const Result& r, const FnObjective& f, const FnGradient& g, const Twin& t) {
  expect_same_calls(f.calls, t.tape.calls, "objective");
  expect_same_calls(g.calls, t.grad_tape.calls, "gradient");
  EXPECT_TRUE(sa_test::same_bits(r.best_pos, t.best_x));
  EXPECT_TRUE(sa_test::same_bits(r.best_val, t.best_f)) << r.best_val << " vs " << t.best_f;
  EXPECT_EQ(r.n_evals, t.n_evals());
  EXPECT_EQ(r.n_grads, t.n_grads());
}

orvek::Bounds box_of(std::size_t d, double lo, double hi) {
  return test_objectives::cube(d, lo, hi);
}

// The box of the landscape with holes: NaN over its top slab in x_1, +inf over its slab in x_0.
orvek::Bounds holes_box() { return orvek::Bounds(V{-2.0, -1.0, -3.0}, V{3.0, 4.0, 1.0}, 0.0); }

// ---------------------------------------------------------------------------------------------
// Gap-proportional descent replayed

struct GpmdCase {
  std::string name;
  Landscape landscape;
  double scale;
  orvek::Bounds box;
  std::uint64_t budget, seed;
  std::optional<V> x0;
  bool with_grad;
  bool temperature_decides;  // some uphill draw at a gap above its floor had 0.05 < p < 0.95
};

class GpmdReplay : public ::testing::TestWithParam<GpmdCase> {};
void PrintTo(const GpmdCase& c, std::ostream* os) { *os << c.name; }

TEST_P(GpmdReplay, RunIsItsTwin) {
  const GpmdCase& c = GetParam();
  Twin t(c.landscape, c.scale, c.box, c.with_grad, c.budget, true);
  gpmd_twin(t, c.seed, c.x0);

  FnObjective f(c.box, values(c.landscape, c.scale));
  FnGradient g(slopes(c.landscape, c.scale));
  orvek::Rng rng(c.seed ^ gpmd::kMainStream);
  const gpmd::GpmdResult r = gpmd::run_gpmd(f, c.with_grad ? &g : nullptr, c.budget, c.seed,
                                            c.x0 ? std::optional<std::span<const double>>(*c.x0)
                                                 : std::nullopt,
                                            rng);
  expect_twin_head(r, f, g, t);
  EXPECT_EQ(r.n_propose, t.n_propose);
  EXPECT_EQ(r.n_accept, t.n_accept);
  // An ordinary chain both accepts and rejects, so the two counters part.
  EXPECT_GT(t.n_accept, 0u);
  EXPECT_LT(t.n_accept, t.n_propose);
  if (c.temperature_decides) {
    EXPECT_GT(t.decided_above_gap_floor, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gpmd, GpmdReplay,
    ::testing::Values(
        // d = 1: the per-coordinate step takes over right after the first accepted move.
        GpmdCase{"OneDimension", Landscape::Bumpy, 1.0, box_of(1, -1.0, 2.0), 60, 3, std::nullopt,
                 false, false},
        // Values of the order of the gap's floor: the temperature decides from the first step on.
        GpmdCase{"TinyValues", Landscape::Bumpy, 1e-12, box_of(3, -2.0, 1.0), 400, 11,
                 V{0.5, -0.5, 0.25}, false, false},
        // Every proposal uphill: the chain climbs to some 80 times the gap's floor above its best,
        // and each step's acceptance is exp(-Δ·d/(0.5·gap)).
        GpmdCase{"ClimbAboveTheBest", Landscape::Ladder, 1e-12, box_of(2, 0.0, 1.0), 300, 7,
                 std::nullopt, false, true},
        // Plateaus (equal values accepted without a draw) and non-finite pockets, then the poll.
        GpmdCase{"HolesAndPoll", Landscape::Holes, 1.0, holes_box(), 300, 5, std::nullopt, false,
                 false},
        // A start in the NaN slab is drawn again from the main generator.
        GpmdCase{"NanStartRedrawn", Landscape::Holes, 1.0, holes_box(), 120, 2, V{0.0, 3.9, 0.0},
                 false, false},
        GpmdCase{"PolishTail", Landscape::Bumpy, 1e-12, box_of(2, -1.0, 1.0), 200, 9, std::nullopt,
                 true, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Window-temperature descent replayed

struct BfwtCase {
  std::string name;
  Landscape landscape;
  double scale;
  orvek::Bounds box;
  std::uint64_t budget, seed;
  std::optional<V> x0;
  bool with_grad;
  double barrier;
  WindowMode last_mode;
  bool lower_edge_decides;  // some uphill draw at T_lo had 0.05 < p < 0.95
};

class BfwtReplay : public ::testing::TestWithParam<BfwtCase> {};
void PrintTo(const BfwtCase& c, std::ostream* os) { *os << c.name; }

TEST_P(BfwtReplay, RunIsItsTwin) {
  const BfwtCase& c = GetParam();
  Twin t(c.landscape, c.scale, c.box, c.with_grad, c.budget, true);
  bfwt_twin(t, c.seed, c.x0, c.barrier);

  FnObjective f(c.box, values(c.landscape, c.scale));
  FnGradient g(slopes(c.landscape, c.scale));
  const bfwt::BfwtResult r = bfwt::bfwt_optimize(
      f, c.with_grad ? &g : nullptr, c.budget, c.seed,
      c.x0 ? std::optional<std::span<const double>>(*c.x0) : std::nullopt, c.barrier);
  expect_twin_head(r, f, g, t);
  EXPECT_EQ(r.n_accept, t.n_accept);
  EXPECT_EQ(r.last_mode, t.last_mode);
  EXPECT_EQ(t.last_mode, c.last_mode);
  if (c.landscape != Landscape::Flat) {
    EXPECT_GT(t.n_accept, 0u);
    EXPECT_LT(t.n_accept, t.split.chain - 1);
  }
  if (c.lower_edge_decides) {
    EXPECT_GT(t.decided_at_lower_edge, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bfwt, BfwtReplay,
    ::testing::Values(
        BfwtCase{"NoBarrier", Landscape::Bumpy, 1e-12, box_of(2, -1.0, 1.0), 300, 4, std::nullopt,
                 false, 0.0, WindowMode::Design, false},
        // A barrier of the values' own size: T_lo = b / ln(C - n + e) sets the temperature of
        // steps all along the chain and forces the escape in its last ones.
        BfwtCase{"BarrierOfTheValuesSize", Landscape::Bumpy, 1e-12, box_of(2, -1.0, 1.0), 300, 4,
                 std::nullopt, false, 3e-12, WindowMode::EscapeForced, true},
        // The chain climbs above its best: the lower edge gives way to T_des as the gap grows.
        BfwtCase{"ClimbAboveTheBest", Landscape::Ladder, 1e-12, box_of(2, 0.0, 1.0), 300, 7,
                 std::nullopt, false, 1e-11, WindowMode::Design, true},
        BfwtCase{"BarrierInThreeDimensions", Landscape::Bumpy, 1e-12, box_of(3, -2.0, 1.0), 240, 8,
                 V{0.5, -0.5, 0.25}, true, 1e-12, WindowMode::EscapeForced, true},
        // The gap stays at its floor: T_hi = 1e-12, and only units_left = 1 gives
        // b / ln(1 + e) >= T_hi.
        BfwtCase{"FlatForcedAtTheLastUnit", Landscape::Flat, 1.0, box_of(2, 0.0, 1.0), 40, 1,
                 std::nullopt, false, 1.4e-12, WindowMode::EscapeForced, false},
        // +inf and NaN values are discarded; the start in the +inf slab is left for the first
        // finite proposal.
        BfwtCase{"HolesWithPolish", Landscape::Holes, 1.0, holes_box(), 200, 6, V{2.9, 0.0, 0.0},
                 true, 0.5, WindowMode::EscapeForced, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Whitened window descent replayed

struct AmsaCase {
  std::string name;
  Landscape landscape;
  double scale;
  orvek::Bounds box;
  std::uint64_t budget, seed;
  std::optional<V> x0;
  bool with_grad;
  std::uint64_t min_reseeds;
  bool temperature_decides;  // some uphill draw at a gap above its floor had 0.05 < p < 0.95
  std::optional<Polishes> stall_polishes;  // (units spent, allowance) of each stall polish
};

class AmsaReplay : public ::testing::TestWithParam<AmsaCase> {};
void PrintTo(const AmsaCase& c, std::ostream* os) { *os << c.name; }

TEST_P(AmsaReplay, RunIsItsTwin) {
  const AmsaCase& c = GetParam();
  Twin t(c.landscape, c.scale, c.box, c.with_grad, c.budget, c.with_grad);
  amsa_twin(t, c.seed, c.x0);

  FnObjective f(c.box, values(c.landscape, c.scale));
  FnGradient g(slopes(c.landscape, c.scale));
  const amsa::AmSaResult r = amsa::amsa_optimize(
      f, c.with_grad ? &g : nullptr, c.budget, c.seed,
      c.x0 ? std::optional<std::span<const double>>(*c.x0) : std::nullopt);
  expect_twin_head(r, f, g, t);
  EXPECT_EQ(r.n_reseeds, t.n_reseeds);
  EXPECT_GE(t.n_reseeds, c.min_reseeds);
  if (c.temperature_decides) {
    EXPECT_GT(t.decided_above_gap_floor, 0u);
  }
  if (c.stall_polishes) {
    EXPECT_EQ(t.stall_polishes, *c.stall_polishes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AmSa, AmsaReplay,
    ::testing::Values(
        // Plateaus (flat segments and restarts) and non-finite pockets, the whole budget to the
        // chain.
        AmsaCase{"HolesSeed0", Landscape::Holes, 1.0, holes_box(), 2000, 0, std::nullopt, false, 1,
                 true, {}},
        AmsaCase{"HolesSeed5", Landscape::Holes, 1.0, holes_box(), 2000, 5, std::nullopt, false, 1,
                 true, {}},
        AmsaCase{"HolesSeed77", Landscape::Holes, 1.0, holes_box(), 2000, 77, std::nullopt, false,
                 1, true, {}},
        // d = 1, segments of 32: the two flat segments ending at units 33 and 65 call no
        // gradient; the third, ending at 97, polishes on max(floor(rem/8), 8)/2 units. B = 160
        // leaves rem = 120 - 97 = 23 (4 units); B = 400 leaves rem = 203 (12 units), and after
        // the 12 evaluations, the polish's gradient and the restart, three more flat segments
        // end at 97 + 14 + 96 = 207 (rem = 93: 5 units).
        AmsaCase{"FlatStallPolishShort", Landscape::Flat, 1.0, box_of(1, -1.0, 1.0), 160, 3, V{0.0},
                 true, 1, false, Polishes{{97, 4}}},
        AmsaCase{"FlatStallPolishLong", Landscape::Flat, 1.0, box_of(1, -1.0, 1.0), 400, 3, V{0.0},
                 true, 2, false, Polishes{{97, 12}, {207, 5}}},
        // Every proposal uphill: until the first rejection sets b_hat, the temperature is the
        // floor max(|f_cur|, 1)·1e-6/d, and the chain climbs above its best.
        AmsaCase{"ClimbAboveTheBest", Landscape::Ladder, 1e-5, box_of(2, 0.0, 1.0), 300, 7,
                 std::nullopt, false, 0, true, {}},
        // Steps of the order of the barrier estimate: the window's lower edge b_hat / ln(C - u + e)
        // decides, C being the chain's budget, not the whole budget; then the closing polish.
        AmsaCase{"SmallValuesWithPolish", Landscape::Bumpy, 1e-6, box_of(3, -2.0, 1.0), 600, 12,
                 std::nullopt, true, 0, true, {}},
        AmsaCase{"HolesWithPolish", Landscape::Holes, 1.0, holes_box(), 1500, 21, V{0.0, 3.9, 0.0},
                 true, 1, true, {}}),
    [](const auto& info) { return info.param.name; });

// The allowance of a stall polish at u = 40 with budget 100 and a gradient (C = 75, rem = 35):
// max(floor(35/8), 8)/2 = 4. Forty units cannot be reached by three segments from a start, so the
// run is entered with two flat segments already counted and 8 units spent.
TEST(AmsaStall, ThirdFlatSegmentAtFortyUnitsPolishesOnFour) {
  const orvek::Bounds box = box_of(1, -1.0, 1.0);
  const std::uint64_t seed = 4;
  Twin t(Landscape::Flat, 1.0, box, true, 100, true);
  amsa::AmSaState entry(V{0.0}, 1.0);
  entry.stall = 2;
  t.n = 8;
  t.best_x = entry.x;
  t.best_f = entry.f_cur;
  orvek::Rng twin_rng(seed);
  AmsaTwin twin(t, twin_rng, entry);
  twin.chain();
  twin.tail();

  FnObjective f(box, values(Landscape::Flat, 1.0));
  FnGradient g(slopes(Landscape::Flat, 1.0));
  orvek::Rng rng(seed);
  const tamsel::methods::tempered_frame::BudgetSplit split =
      tamsel::methods::tempered_frame::split_budget(100);
  amsa::detail::Run<FnObjective, FnGradient> run(f, &g, box, split, rng, entry,
                                                 {entry.x, entry.f_cur}, {8, 0});
  run.chain();
  run.tail();
  const amsa::AmSaResult r = std::move(run).result();
  expect_twin_head(r, f, g, t);
  EXPECT_EQ(r.n_reseeds, t.n_reseeds);
  EXPECT_EQ(t.stall_polishes, (Polishes{{40, 4}}));
}

// Until a rejected uphill move sets b_hat, the temperature is at least the floor
// max(|f_cur|, 1)·1e-6/d. The chain's first uphill value is chosen from the acceptance uniform U
// that step will draw (d normals, the kick uniform and, on a kick, d more come first): from a
// start value of 0, Δ = -1.5·(1e-6/d)·ln U gives p = U^1.5 < U, a rejection, where a floor of
// 1e-6 would give U^0.75 > U in two dimensions.
TEST(AmsaFloor, FirstUphillStepIsJudgedAtTheFloor) {
  const orvek::Bounds box = box_of(2, -1.0, 1.0);
  const V x0{0.25, -0.5};
  for (std::uint64_t seed : {1u, 2u}) {
    orvek::Rng ahead(seed ^ 0xA35A11D60B5E55E5ULL);
    for (int i = 0; i < 2; ++i) orvek::standard_normal(ahead);
    if (orvek::uniform01(ahead) < 0.15) {
      for (int i = 0; i < 2; ++i) orvek::uniform01(ahead);
    }
    const double delta = -1.5 * (1e-6 / 2.0) * std::log(orvek::uniform01(ahead));
    auto script = [delta] {
      return [delta, calls = std::make_shared<int>(0)](const V& x) {
        const int k = (*calls)++;
        return k == 0 ? 0.0 : (k == 1 ? delta : 1e-6 * bumpy(x));
      };
    };
    Twin t(script(), slopes(Landscape::Flat, 1.0), box, false, 200, false);
    amsa_twin(t, seed, x0);

    FnObjective f(box, script());
    FnGradient g(slopes(Landscape::Flat, 1.0));
    const amsa::AmSaResult r = amsa::amsa_optimize(f, static_cast<const FnGradient*>(nullptr), 200,
                                                   seed, std::span<const double>(x0));
    expect_twin_head(r, f, g, t);
    EXPECT_EQ(r.n_reseeds, t.n_reseeds);
  }
}

}  // namespace
