# The native library's failures as R answers them. A native fit that fails in
# a way the R side explains raises an error of class "quillmere_failure"
# whose `code` says which failure it is (the library's own table of codes,
# src/failure.h); R recognises it by that code, never by its text, and gives
# the message of its row here.

# A residual covariance too nearly singular for the precision step's
# arithmetic: its iterates, or the start it was handed, are not positive
# definite to working precision. Formatted with lambda_omega.
omega_singular_message <- paste0(
  "the residual covariance is too nearly singular for an estimate of Omega with ",
  "'lambda_omega' = %.3g (nearly collinear or identical responses, or few observations ",
  "for the responses); give a larger 'lambda_omega', or 'omega'")

native_failures <- data.frame(
  code = 1:3,
  name = c("omega_not_definite", "precision_lost_definiteness", "precision_start_not_definite"),
  message = omega_singular_message,
  stringsAsFactors = FALSE)

# The message for a native failure's code; NA for a code without a row.
native_failure_message <- function(code) native_failures$message[match(code, native_failures$code)]

# The precision step's stops as the joint fit reports them per level
# (omega_stop; -1 where no Omega step ran).
omega_stops <- c(converged = 0L, maxit = 1L, no_solution = 2L)

# An Omega step without a solution: only with lambda_omega = 0, where the
# graphical lasso without a penalty needs a positive definite residual
# covariance. Formatted with where on the path it happened.
omega_no_solution_message <- paste0(
  "'lambda_omega' = 0 needs residuals whose covariance is positive definite, but at %s ",
  "it is singular (collinear or identical responses, or no more observations than ",
  "responses); give 'lambda_omega' > 0")
