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
    "native or analytic gradient); without one it has no gradient: `grad` raises ValueError, and a\n"
    "function that asks the handle for a gradient ends with the panic exception.";
inline constexpr char kPyObjectiveDim[] = "Dimension of the objective's box.";
inline constexpr char kPyObjectiveBounds[] = "A new Bounds object holding a copy of the objective's box.";
inline constexpr char kPyObjectiveEval[] = "eval($self, x)\n--\n\n";
inline constexpr char kPyObjectiveGrad[] =
    "grad($self, x)\n--\n\n"
    "Native gradient (if one was supplied at construction).  Raises\n"
    "ValueError if this PyObjective has no grad_fn.";

// Cluster search (entries_cluster.cpp). The text on `ras` says what this build does with it.

inline constexpr char kClusterSearch[] =
    "cluster_search(obj_fn, grad_fn, n, budget, seed=0, recommended=True, derived=False, *, "
    "ras=False)\n--\n\n"
    "Runs the measured cluster-search layer on a user energy and gradient.\n\n"
    "`recommended=True` uses `Config.recommended(n)`; otherwise\n"
    "`Config.for_cluster(n)`. Every objective or gradient evaluation is charged\n"
    "to a ledger of `budget` units. Returns `{best, best_energy, hops}`.\n"
    "`ras=True` asks for residual archive search, which this build does not\n"
    "include: it raises `ValueError` before any evaluation.\n\n"
    "Args:\n"
    "  obj_fn: Python callable `f(numpy.ndarray) -> float`.\n"
    "  grad_fn: Python callable `g(numpy.ndarray) -> numpy.ndarray`.\n"
    "  n: number of points; the state is a flat `3n` vector.\n"
    "  budget: charged evaluations.\n"
    "  seed: RNG seed.\n"
    "  recommended: measured stack when true, Wales-Doye baseline when false.\n"
    "  derived: cost-asymmetric Bayes screen and budget-window temperature\n"
    "    on top of the measured flags. Overrides `recommended` when true.\n"
    "  ras: residual archive search on the recommended preset; not in this\n"
    "    build, so true raises `ValueError`. Keyword-only; default false. Does\n"
    "    not change `Config.recommended`.";

// Local polish, QMC multistart and scouts (entries_polish.cpp).

inline constexpr char kPolish[] =
    "polish(obj_fn, grad_fn, low, high, x0, max_fevals=200, step0=1.0, grad_tol=1e-8)\n--\n\n"
    "Refines a supplied starting point with bounded projected-gradient polish.";
inline constexpr char kQmcPolish[] =
    "qmc_polish(obj_fn, grad_fn, low, high, n_starts, max_fevals_per_start, seed=0, step0=1.0, "
    "grad_tol=1e-8, top_k=0)\n--\n\n"
    "Refines QMC starts with bounded projected-gradient polish.";
inline constexpr char kQmcPolishObjective[] =
    "qmc_polish_objective(objective, n_starts, max_fevals_per_start, seed=0, step0=1.0, "
    "grad_tol=1e-8, top_k=0)\n--\n\n"
    "Refines QMC starts using an `orvek` native objective/gradient handle.";
inline constexpr char kQmcBest1binScout[] =
    "qmc_best1bin_scout(obj_fn, low, high, max_evals, seed=0, population_size=30, weight_min=0.5, "
    "weight_span=0.5, crossover_rate=0.7)\n--\n\n"
    "Runs a QMC best/1/bin differential-evolution scout.";
inline constexpr char kQmcBest1binScoutObjective[] =
    "qmc_best1bin_scout_objective(objective, max_evals, seed=0, population_size=30, weight_min=0.5, "
    "weight_span=0.5, crossover_rate=0.7)\n--\n\n"
    "Runs a QMC best/1/bin scout using an `orvek` native objective handle.";
inline constexpr char kQmcGsaGlobalSearch[] =
    "qmc_gsa_global_search(obj_fn, low, high, max_evals, seed=0, n_chains=30, t_init=1.0, q_v=2.62, "
    "q_a=1.7)\n--\n\n"
    "Runs bounded QMC-initialized generalized simulated annealing.";
inline constexpr char kQmcGsaGlobalSearchObjective[] =
    "qmc_gsa_global_search_objective(objective, max_evals, seed=0, n_chains=30, t_init=1.0, "
    "q_v=2.62, q_a=1.7)\n--\n\n"
    "Runs bounded QMC-initialized GSA using a native objective handle.";
inline constexpr char kQmcTrustRegionPoll[] =
    "qmc_trust_region_poll(obj_fn, low, high, center, max_evals, seed=0, radius_fraction=0.0, "
    "n_levels=3, points_per_level=0)\n--\n\n"
    "Runs a local shifted-QMC trust-region poll.";
inline constexpr char kQmcTrustRegionPollObjective[] =
    "qmc_trust_region_poll_objective(objective, center, max_evals, seed=0, radius_fraction=0.0, "
    "n_levels=3, points_per_level=0)\n--\n\n"
    "Runs a local shifted-QMC trust-region poll using a native objective handle.";
inline constexpr char kShiftedQmcPolish[] =
    "shifted_qmc_polish(obj_fn, grad_fn, low, high, n_starts, max_fevals_per_start, seed=0, "
    "n_replicates=1, step0=1.0, grad_tol=1e-8, top_k=0)\n--\n\n"
    "Refines shifted QMC starts with bounded projected-gradient polish.";
// Tempered search entries (entries_tempered.cpp).

inline constexpr char kAdditiveIndependence[] =
    "additive_independence(obj_fn, low, high, max_fevals, seed=0, degree=8, grid_m=65, "
    "local_frac=0.2, n_epochs=40, n_pilot=0)\n--\n\n"
    "Rank-1 (mean-field) independence-sampler SA: fit a separable additive\n"
    "surrogate, then spend the budget on tempered per-coordinate independence\n"
    "proposals accepted by Metropolis on the true objective. Values only -- no\n"
    "gradient. Returns `{best_pos, best_val, n_evals}`.";
inline constexpr char kEstimateGleOmega0[] =
    "estimate_gle_omega0(obj_fn, grad_fn, low, high)\n--\n\n"
    "Estimate the characteristic frequency used to scale the GLE drift.";
inline constexpr char kGleLangevin[] =
    "gle_langevin(obj_fn, grad_fn, low, high, max_fevals, seed=0, omega0=None, dt=0.2, "
    "n_epochs=40, x0=None)\n--\n\n"
    "GLE-thermostatted Langevin annealing: gradient-driven BAB dynamics with a colored-noise "
    "(generalized Langevin) thermostat that flattens the sampling efficiency across the "
    "curvature band. Returns `{best_pos, best_val, n_evals, omega0, dt, preconditioner_diag, "
    "n_preconditioner_grads}`: `omega0` and `dt` as used, `preconditioner_diag` all ones and "
    "`n_preconditioner_grads` 0 (no preconditioner in this form).";
inline constexpr char kGleLangevinObjective[] =
    "gle_langevin_objective(objective, max_fevals, seed=0, omega0=None, dt=0.2, n_epochs=40, "
    "x0=None)\n--\n\n"
    "GLE-Langevin annealing using an `orvek` native objective/gradient handle.";
inline constexpr char kGleLangevinPreconditioned[] =
    "gle_langevin_preconditioned(obj_fn, grad_fn, low, high, max_fevals, seed=0, omega0=None, "
    "dt=0.2, n_epochs=40, x0=None, preconditioner_probes=None)\n--\n\n"
    "GLE-Langevin annealing with a diagonal adaptive coordinate preconditioner.";
inline constexpr char kGleLangevinPreconditionedObjective[] =
    "gle_langevin_preconditioned_objective(objective, max_fevals, seed=0, omega0=None, dt=0.2, "
    "n_epochs=40, x0=None, preconditioner_probes=None)\n--\n\n"
    "Preconditioned GLE-Langevin annealing using a native objective/gradient handle.";
// Tempered descent and population search (entries_descent.cpp).

inline constexpr char kDmcPopulationOptimize[] =
    "dmc_population_optimize(obj_fn, low, high, budget, seed=0, grad_fn=None, target_n=16, "
    "steps_per_control=4, x0=None)\n--\n\n"
    "Classical population-controlled diffusion search (DMC-inspired arm).\n\n"
    "Walkers, diffusion proposals, weight-based branch/kill, and population control to a target\n"
    "size. Not quantum DMC.\n\n"
    "When `x0` is provided, walker 0 is seeded at that point (reflected into the box), matching the\n"
    "protocol anchor used by classical SA and dual annealing.";
inline constexpr char kGpmdOptimize[] =
    "gpmd_optimize(obj_fn, low, high, budget, seed=0, grad_fn=None, x0=None)\n--\n\n"
    "Gap-Proportional Metropolis Descent (GPMD).\n\n"
    "Derived operating law: T = (1/2)·(f−f_best)/d so that the dimensionless temperature\n"
    "θ = T d / gap equals θ⋆ = 1/2, inside the positive state-gain window θ ∈ (0, 2) of the\n"
    "ES-sphere Metropolis model.";
inline constexpr char kAmsaOptimize[] =
    "amsa_optimize(obj_fn, low, high, budget, seed=0, grad_fn=None, x0=None)\n--\n\n"
    "Standalone whitened BFWT annealed descent (AmSa).\n\n"
    "One adaptive Metropolis chain with BFWT temperature (D11), Haario covariance whitening\n"
    "(anisotropic critical-temperature result), Robbins--Monro scale control toward the design\n"
    "acceptance 0.32, an online barrier estimate from rejected uphill moves, IPOP-style reseeds on\n"
    "stagnation, and a stall-recovering projected quasi-Newton polish tail on the final quarter of\n"
    "the budget when a gradient is available.";
inline constexpr char kBfwtOptimize[] =
    "bfwt_optimize(obj_fn, low, high, budget, seed=0, barrier_hat=0.0, grad_fn=None, x0=None)\n--\n\n"
    "Budget-Feasible Window Temperature (BFWT / D11).\n\n"
    "Clamps design temperature T_des = (1/2)·gap/d into the D6∩D7 window\n"
    "[b_hat/log(B+e), 2·gap/d]. When `barrier_hat` is 0, the temperature is GPMD's.\n"
    "Local law under the stated models only — not a dual-annealing field-SOTA claim.";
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

inline constexpr char kPilotDrawsQmc[] =
    "pilot_draws_qmc(n, seed=42)\n--\n\n"
    "Low-discrepancy BGSA pilot draws `(T_0, sigma, q_v)`.";
inline constexpr char kGlobalOptimize[] =
    "global_optimize(obj_fn, low, high, budget, seed=0, grad_fn=None, noise_sigma=None, "
    "policy=\"auto\")\n--\n\n"
    "Runs the Thompson-allocated portfolio global optimizer.\n\n"
    "One generic driver with a single budget knob: a discounted Beta-Bernoulli posterior over the\n"
    "library's building blocks (QMC restart descent, adaptive basin hopping, archive-fit\n"
    "additive-surrogate independence proposals, best/1/bin differential evolution, preconditioned\n"
    "GLE-Langevin, shifted-QMC trust-region polls, generalized simulated annealing, the\n"
    "Bayesian-pilot tuned classical point, parallel tempering, q-Gaussian HMC, and the\n"
    "active-subspace collapse) allocates budget slices by Thompson sampling under a decaying\n"
    "uniform floor. Objective and native-gradient evaluations share the budget at one unit each;\n"
    "all scheduler quantities derive from the budget, the dimension, and the arm count.\n\n"
    "Args:\n"
    "    obj_fn: Python callable `f(numpy.ndarray) -> float`.\n"
    "    low, high: numpy box bounds.\n"
    "    budget: combined objective + gradient evaluation budget.\n"
    "    seed: RNG seed.\n"
    "    grad_fn: optional gradient callable; enables the gradient arms and the\n"
    "             final polish.";
inline constexpr char kGlobalOptimizeObjective[] =
    "global_optimize_objective(objective, budget, seed=0, use_gradient=True, noise_sigma=None)"
    "\n--\n\n"
    "Runs the portfolio global optimizer with a native objective handle.";


// Basin-identity bias.

inline constexpr char kBasinBias[] =
    "BasinBias(n_points, merge_radius=1e-2, w0=0.25, gamma=5.0)\n--\n\n"
    "Well-tempered bias keyed on basin identity rather than a collective\nvariable.\n\n"
    "A grid bias must be told which projection to watch, and fails silently when\n"
    "the competing structures do not separate along it. Keying on identity\n"
    "removes the choice: two states are the same basin when their fingerprints\n"
    "lie within `merge_radius`.\n\n"
    "States are flattened `(n_points, 3)` point sets, fingerprinted by sorted\n"
    "pairwise distances, which is invariant to permutation, translation and\n"
    "rotation.";
inline constexpr char kBasinBiasDeposit[] =
    "deposit($self, x, temp)\n--\n\n"
    "Raise the bias on the basin containing `x`, registering it if unseen.";
inline constexpr char kBasinBiasPotential[] =
    "potential($self, x)\n--\n\n"
    "Accumulated bias at the basin containing `x`; zero for an unseen basin.\n\n"
    "The buffer of `x` must be contiguous; it is copied once and read as consecutive\n"
    "(x, y, z) triples, of which only the first `n_points` are used.";
inline constexpr char kBasinBiasNBasins[] = "Distinct basins registered so far.";
inline constexpr char kBasinBiasDeepest[] = "Deepest accumulated bias over all basins.";
inline constexpr char kBasinBiasMissingMass[] =
    "Good-Turing missing mass: share of basins seen exactly once, estimating\n"
    "the chance the next visit opens a new one.";
inline constexpr char kConfig[] =
    "Driver settings for the cluster-search layer.\n\n"
    "Construct with [`Config.recommended`], [`Config.derived`], or\n"
    "[`Config.for_cluster`]. The recommended stack is the measured\n"
    "default: composed surface relocations, depth-rewarded move\n"
    "allocation, and tabu on stall.";
inline constexpr char kConfigRecommended[] =
    "recommended(n)\n--\n\n"
    "Measured configuration for `n` points.";
inline constexpr char kConfigDerived[] =
    "derived(n)\n--\n\n"
    "Recommended flags with the cost-asymmetric screen and budget-window\n"
    "temperature. Not the measured configuration.";
inline constexpr char kConfigForCluster[] =
    "for_cluster(n)\n--\n\n"
    "Plain Wales-Doye protocol for `n` points (comparison baseline).";
inline constexpr char kConfigNPoints[] = "Points in a state; the state length is `3 * n_points`.";
inline constexpr char kConfigBurstMoves[] = "Composed surface-relocation burst arm.";
inline constexpr char kConfigAllocateMoves[] = "Discounted Thompson allocation over move arms.";
inline constexpr char kConfigDepthReward[] = "Reward move arms by the depth they reach.";
inline constexpr char kConfigTabuOnStall[] = "Quarantine the stalled funnel.";
inline constexpr char kConfigBayesThreshold[] =
    "Cost-asymmetric Bayes-screen threshold, if that screen is on.";
inline constexpr char kConfigBudgetWindow[] = "Budget-window temperature rather than fixed \\(T=0.8\\).";

inline constexpr char kLedger[] =
    "Ledger(budget)\n--\n\n"
    "Work ledger: every objective or gradient evaluation is one charged unit.";
inline constexpr char kLedgerBudget[] = "Charged evaluations the ledger was created with.";
inline constexpr char kLedgerSpent[] = "Charged evaluations spent.";
inline constexpr char kLedgerRemaining[] = "Charged evaluations remaining.";
inline constexpr char kLedgerBest[] = "Lowest objective value seen, or `+inf` if none.";

}  // namespace tamsel::python::doc
