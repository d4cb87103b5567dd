# A short tour of what the library does.
library(Quillmere)

set.seed(1)
X <- matrix(rnorm(6), 2, 3)
Y <- matrix(rnorm(6), 3, 2)

cat("X %*% Y through the library:\n")
print(.Call("R_xy", X, Y, PACKAGE = "Quillmere"))
cat("Largest difference from base R:",
    max(abs(.Call("R_xy", X, Y, PACKAGE = "Quillmere")$XY - X %*% Y)), "\n")
