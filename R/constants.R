# The tuning constants of the fits, each with the reason for its value in a
# line beside it; the measurements behind them are in bench/results.md
# ("The tuning constants"). The functions that use them read them from here.

# ---- The data and the engine's mode ---------------------------------------------

# Bytes of t(x) x above which the automatic choice keeps to residual mode,
# which holds no p x p matrix: a gigabyte bounds what a fit may set aside.
engine_gram_limit <- 2^30

# The automatic mode keeps to residual mode from p = 500 K predictors on (K
# responses), where residual mode is the faster of the two (engine_data()).
residual_mode_share <- 500

# Data of sizes between 2^-fit_unit_range and 2^fit_unit_range are fitted as
# they are; beyond, squares and products of the data would overflow or
# underflow, so they are fitted in units of their own (power_of_two_unit()).
fit_unit_range <- 128

# ---- The first level --------------------------------------------------------------

# Up to this many unpenalised coefficients are fitted by the normal equations
# of their coordinates (a Cholesky factorisation of at most this size);
# more, by the path engine.
unpenalised_chol_limit <- 1000L

# The unpenalised fit, when it takes coordinate descent, runs to this times
# the path's tolerance: it decides the first level, whose rounding margin is
# far below the path's own accuracy.
unpenalised_tol_factor <- 1e-6

# The rounding margin of the first level when unpenalised coefficients are
# non-zero in it, in units of eps max |R| over each response's column of R
# (see largest_level_bound()): their next steps move the gradient by a few roundings,
# and this keeps the first level clear of them.
start_margin_ulps <- 1024

# ---- The path ---------------------------------------------------------------------

# glmnet's early end of a default path, with the defaults of its
# glmnet.control(): from level path_mnlam on, the path ends after a level
# whose deviance ratio exceeds path_devmax or has grown by less than
# path_fdev of itself since the previous level (the engine applies the
# rule). Near saturation the last levels cost the most and change the fit
# the least.
path_fdev <- 1e-5
path_devmax <- 0.999
path_mnlam <- 5L

# glmnet's floor on alpha in its largest level, lambda_max / max(alpha,
# path_alpha_floor) (largest_level_bound()).
path_alpha_floor <- 1e-3

# The rule as the engine takes it (engine.h's PathEnd); early = FALSE fits
# every level.
path_end_rule <- function(early) {
  list(early = as.integer(early), min_levels = path_mnlam, devmax = path_devmax, fdev = path_fdev)
}

# The engine reports a path's progress to R at most every this many seconds
# (after every level when tracing): a call of R after every level costs more
# than a small fit, and a progress bar need move no faster than the eye.
progress_interval <- 0.1

# ---- The estimated Omega ------------------------------------------------------------

# The default penalty on Omega, on the scale of the residual correlation.
omega_penalty_default <- 0.1

# The Omega step's tolerance on its optimality conditions (relative to the
# residual variances) follows the B step's: a level that stops at thresh
# meets its conditions to about sqrt(thresh), and a tighter Omega step buys
# nothing but time.
omega_step_tol <- function(thresh) min(1e-5, sqrt(thresh) / 30)

# Sweeps of the Omega step per round: each sweep over Omega's columns lowers
# J, and the alternation goes on until a round barely does, so one sweep a
# round suffices.
omega_step_maxit <- 1L

# A level's alternation ends when a round of both steps lowers J by at most
# this times thresh times tr(S_y Omega) / 2 (or when an Omega step finds the
# conditions of its block met already): the alternation converges linearly
# and a round is many coordinate steps, so the last rounds buy little.
omega_round_factor <- 10

# Omega is held (no more Omega steps down the path) once a response has
# this share of n non-zero coefficients: its residuals then say too little
# of the errors' covariance, and the joint objective is unbounded below as B
# comes to fit exactly; 0.2 is the share that predicts best where p >= n.
omega_hold_share <- 0.2

# ---- Cross-validation ---------------------------------------------------------------

# The grid value of the CV's uncoupled member: omega diagonal, each
# response's inverse variance (the identity on standardised responses).
cv_uncoupled <- Inf

# The CV keeps the largest lambda_omega whose error is within this many
# paired standard errors of the best (cv_choose_response()): one standard
# error chooses too weak an Omega where errors correlate strongly, the plain
# minimum overfits the grid on small data sets (bench/studies/lambda_omega_choice.R).
cv_omega_se_share <- 0.5

# The CV's default grid of lambda_omega: the uncoupled fit, then six values
# from 1 to 0.01 on the scale of the penalty on Omega, the residual
# correlation: at 1 every off-diagonal entry of Omega is zero, 0.01 is below
# the sampling noise of a correlation. It needs nothing of the data.
cv_lambda_omega <- function() c(cv_uncoupled, 10^seq(0, -2, length.out = 6L))

# The two-stage member's penalty on Omega, on the scale of the residual
# correlation: of 0.1 and 0.01 the one that keeps the low-dimensional cases
# (correlations 0 to 0.9, shared supports) nearest the default
# (bench/studies/plugin_omega.R).
two_stage_rho <- 0.1

# The two-stage member's place in the order of the grid: just below the
# uncoupled fit (Inf) and above every finite lambda_omega, the most
# conservative Omega after none, so that it is kept only where it predicts
# within reach of the best and no grid value beats it by more.
two_stage_place <- .Machine$double.xmax

# The model of the CV's job costs that deals its jobs out evenly among the
# workers (cv_cost(), deal_jobs()), in units of the uncoupled full-data fit:
# a fit with Omega estimated costs cv_cost_joint at lambda_omega >= 1 and
# cv_cost_decade more for each decade below 1 (it runs more rounds); a
# fold's job adds its held-out predictions and errors, cv_cost_fold (its
# fit on 9/10 of the rows costs no less than the full-data one). The
# workers of one machine even out what the model misjudges (cv_claim_and_run()).
cv_cost_joint <- 1.45
cv_cost_decade <- 0.45
cv_cost_fold <- 0.35

# The folds' paths stop this many levels past the deepest minimum of the
# uncoupled member's curves (a fifth of the default path), where the other
# grid values' minima lie too, when every response's curve has risen past
# its minimum by cv_stop_rise of it there (cv_fold_levels(),
# cv_past_minimum()): the levels beyond only cost time, the error there
# rising further.
cv_stop_margin <- 20L
cv_stop_rise <- 0.02

# Folds smaller than this are measured by observation rather than by fold
# (cv.glmnet's grouped = FALSE, which it enforces below 3): the mean of so
# few rows is too noisy an estimate of the fold's error for its spread.
cv_min_fold <- 3L

# A process keeps the CV's folds' rows and their preparation, which every
# grid member's fit of a fold shares (cv_fold_data()), where x's entries
# times the number of folds are at most this many (20 MB of copies, one
# per fold): on small data a fold's preparation costs a good share of its
# fit, on large data little.
cv_share_cells <- 2.5e6
