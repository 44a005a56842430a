// Every docstring of the module. A function's or constructor's docstring opens with its text
// signature ("name(params)", a line "--", an empty line), so inspect.signature works; the binding
// layer reads its parameter list from that same line (capi/args.hpp).
#pragma once

namespace tamsel::python::doc {

inline constexpr char kModule[] = "Module initializer for tamsel._core.";

// Functions.

inline constexpr char kLowDiscrepancyPoints[] =
    "low_discrepancy_points(low, high, n, skip=1)\n--\n\n"
    "Low-discrepancy points scaled to the supplied box bounds.";

// Preset classes.

inline constexpr char kBoltzmann[] =
    "Boltzmann(t_init=1.0, sigma=0.5)\n--\n\n"
    "Boltzmann preset parameters: initial temperature and Gaussian step size.";
inline constexpr char kFast[] =
    "Fast(t_init=1.0, gamma=0.5)\n--\n\n"
    "Fast SA preset parameters: initial temperature and Cauchy scale.";
inline constexpr char kGsa[] =
    "Gsa(t_init=1.0, q_v=2.62, q_a=1.7)\n--\n\n"
    "GSA preset parameters: initial temperature and Tsallis indices.";
inline constexpr char kTInit[] = "Initial temperature `T_0`.";
inline constexpr char kSigma[] = "Gaussian per-component standard deviation.";
inline constexpr char kGamma[] = "Cauchy per-component scale.";
inline constexpr char kQV[] = "Visiting index `q_v in (1, 3)`.";
inline constexpr char kQA[] = "Acceptance index `q_a` (`1.0` collapses to Metropolis).";

// Run records.

inline constexpr char kHistory[] = "Run history exposed to Python.";
inline constexpr char kHistoryEpochs[] = "Per-epoch summary lines, in epoch order.";
inline constexpr char kHistoryBestPos[] = "Best position seen across the entire run.";
inline constexpr char kHistoryBestVal[] = "Best objective value seen across the entire run.";
inline constexpr char kHistoryTotalAccepted[] = "Total proposals accepted across all epochs.";
inline constexpr char kHistoryTotalRejected[] = "Total proposals rejected across all epochs.";

inline constexpr char kEpochLine[] = "Per-epoch summary line exposed to Python.";
inline constexpr char kEpochLineEpoch[] = "Zero-based epoch index.";
inline constexpr char kEpochLineTemp[] = "Temperature at this epoch.";
inline constexpr char kEpochLineAccepted[] = "Proposals accepted in this epoch.";
inline constexpr char kEpochLineRejected[] = "Proposals rejected in this epoch.";
inline constexpr char kEpochLineBestVal[] = "Best objective value seen up to and including this epoch.";

// Objective core classes.

inline constexpr char kBounds[] =
    "Bounds(low, high, slack=1e-6)\n--\n\n"
    "Python wrapper around the native box bounds, constructed from NumPy arrays.\n\n"
    "low and high are one-dimensional float64 arrays of one length; slack widens the\n"
    "containment test on every side.";
inline constexpr char kBoundsDims[] = "Number of dimensions of the box.";
inline constexpr char kBoundsSlack[] = "Slack added on every side by the containment test.";
inline constexpr char kBoundsContains[] = "contains($self, x)\n--\n\n";
inline constexpr char kBoundsClip[] = "clip($self, x)\n--\n\n";

inline constexpr char kPyObjective[] =
    "PyObjective(fn_, bounds, grad_fn=None)\n--\n\n"
    "Wraps a Python callable into the native objective interface, so that the SA driver loop\n"
    "can call a user-defined Python objective without leaving native code for each evaluation.\n\n"
    "When grad_fn is supplied the object also implements the native gradient interface (a\n"
    "native or analytic gradient); without one, callers use FiniteDiffGradient explicitly.";
inline constexpr char kPyObjectiveDim[] = "Dimension of the objective's box.";
inline constexpr char kPyObjectiveBounds[] = "A new Bounds object holding a copy of the objective's box.";
inline constexpr char kPyObjectiveEval[] = "eval($self, x)\n--\n\n";
inline constexpr char kPyObjectiveGrad[] =
    "grad($self, x)\n--\n\n"
    "Native gradient (if one was supplied at construction).  Raises if\n"
    "this PyObjective has no grad_fn; callers should use\n"
    "FiniteDiffGradient in that case.";

// The SA family (entries_sa.cpp).

inline constexpr char kRun[] =
    "run(obj_fn, low, high, preset, n_epochs=100, steps_per_epoch=200, seed=42)\n--\n\n"
    "Runs the SA driver and returns a `History`.\n\n"
    "Args:\n"
    "    obj_fn: Python callable `f(numpy.ndarray) -> float`, evaluated at every proposal;\n"
    "        it is called with the interpreter lock held.\n"
    "    low, high: numpy arrays defining the box from which the initial position is drawn\n"
    "        uniformly; their common length defines the dimension of the objective.\n"
    "    preset: one of `Boltzmann()`, `Fast()`, `Gsa()` from `tamsel`.\n"
    "    n_epochs, steps_per_epoch: dimensions of the SA loop (epochs, and proposals per epoch).\n"
    "    seed: 64-bit seed of the random generator.";

inline constexpr char kRunQmc[] =
    "run_qmc(obj_fn, low, high, preset, n_starts=8, n_epochs=100, steps_per_epoch=200, seed=42)\n"
    "--\n\n"
    "Runs the SA driver from a low-discrepancy multistart design.";

inline constexpr char kRunHmc[] =
    "run_hmc(obj_fn, grad_fn, low, high, t_init=5.0, epsilon=0.05, l_steps=5, q=1.0, "
    "n_epochs=100, steps_per_epoch=50, seed=42, x0=None)\n--\n\n"
    "Runs HMC-driven SA with a user-supplied gradient and returns a `History`.\n\n"
    "The trajectory kernel uses the Omelyan minimum-norm integrator.\n"
    "q-Gaussian momentum follows the Tsallis/GSA construction.\n\n"
    "Args:\n"
    "    obj_fn: Python callable `f(numpy.ndarray) -> float`.\n"
    "    grad_fn: Python callable `g(numpy.ndarray) -> numpy.ndarray`. The gradient function of an\n"
    "        automatic-differentiation library, or a hand-coded analytic gradient, plugs in here.\n"
    "    low, high: numpy box bounds.\n"
    "    t_init: initial temperature for the log-cooling schedule.\n"
    "    epsilon: Omelyan integrator step size.\n"
    "    l_steps: number of Omelyan steps per HMC trajectory.\n"
    "    q: Tsallis momentum index. Default `1.0` (Gaussian). Values\n"
    "        `q in (1, 1 + 2/dim)` enable q-Gaussian momentum -- heavy-tailed\n"
    "        draws that help HMC-SA escape local cups on multimodal objectives.\n"
    "        For `dim=5`, `q < 1.4`; for `dim=10`, `q < 1.2`.\n"
    "    n_epochs, steps_per_epoch, seed\n"
    "    x0: optional deterministic starting position.";

inline constexpr char kOsaAcceptanceRate[] =
    "osa_acceptance_rate(delta, temp, sigma, trials=20000, c_star=0.0, seed=0)\n--\n\n"
    "Empirical OSA acceptance rate and mean samples per decision for a true cost difference\n"
    "`delta` observed through `Normal(delta, sigma^2)` noise (OSA: the optimal sequential\n"
    "acceptance test for simulated annealing on noisy costs, a Brownian-bridge crossing rule).\n"
    "Exposes the module's noise-aware acceptance component (`noise_accept::OsaAccept`) to\n"
    "Python and mirrors the reference implementation of the same computation.";

}  // namespace tamsel::python::doc
