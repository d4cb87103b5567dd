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

# R's rows, by the names the library gives its failures (native_code()).
native_failures <- data.frame(
  name = c("omega_not_definite", "precision_lost_definiteness", "precision_start_not_definite"),
  message = omega_singular_message,
  stringsAsFactors = FALSE)

# The message for a native failure's code; NA for a code without a row.
native_failure_message <- function(code) {
  native_failures$message[match(code, native_codes("failure")[native_failures$name])]
}

# The codes of the library's enumerations that R reads, each a named integer
# vector (R_native_codes): mode (the engine's modes), omega_stop (the
# precision step's stops, as the joint fit reports them per level; -1 where
# no Omega step ran) and failure. Read from the library at first use and
# kept for the rest of the R process, so that no code is written twice.
native_codes <- local({
  codes <- NULL
  function(kind) {
    if (is.null(codes)) codes <<- lapply(.Call(C_R_native_codes), unlist)
    codes[[kind]]
  }
})

# The code of `name` in the enumeration `kind`; an unknown name is an error.
native_code <- function(kind, name) native_codes(kind)[[name]]

# An Omega step without a solution: only with lambda_omega = 0, where the
# graphical lasso without a penalty needs a positive definite residual
# covariance. Formatted with where on the path it happened.
omega_no_solution_message <- paste0(
  "'lambda_omega' = 0 needs residuals whose covariance is positive definite, but at %s ",
  "it is singular (collinear or identical responses, or no more observations than ",
  "responses); give 'lambda_omega' > 0")
