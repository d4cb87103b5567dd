# A result's bits depend on the operands alone, not on where R allocates the
# result: Eigen evaluates small products in packets of rows, and a
# destination column that starts off a packet boundary has its leading rows
# summed in another order. The allocations in between move each result to
# another address, so two calls of the same product land on differently
# aligned memory about every other time.

test_that("products round the same wherever their result is allocated", {
  set.seed(51)
  # (rows, depth, cols) around Eigen's switch from coefficient-wise to
  # blocked products (rows + cols + depth = 20)
  shapes <- list(c(5, 3, 6), c(4, 4, 4), c(8, 5, 6), c(7, 1, 11), c(12, 2, 12), c(9, 9, 9))
  for (s in shapes) {
    x <- rmat(s[1], s[2]); y <- rmat(s[2], s[3]); z <- rmat(s[3], s[1])
    calls <- list(
      xy = function() qm_xy(x, y),
      txy = function() qm_txy(t(x), y),
      xty = function() qm_xty(x, t(y)),
      xyz = function() qm_xyz(x, y, z),
      xytz = function() qm_xytz(x, y, t(z)),
      txyz = function() qm_txyz(t(x), y, z))
    for (op in names(calls)) {
      first <- calls[[op]]()
      junk <- list()
      same <- vapply(1:40, function(i) {
        junk[[i]] <<- numeric(i %% 7 + 1)
        identical(calls[[op]](), first)
      }, TRUE)
      expect_true(all(same), info = sprintf("%s, shape %s", op, paste(s, collapse = " x ")))
    }
  }
})
