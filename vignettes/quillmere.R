## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 7, fig.height = 4.5)

## ----data---------------------------------------------------------------------
library(Quillmere)
cars <- MASS::Cars93
y <- cbind(city = 100 / cars$MPG.city, highway = 100 / cars$MPG.highway,
           log_price = log(cars$Price))
x <- model.matrix(~ EngineSize + Horsepower + RPM + Rev.per.mile + Fuel.tank.capacity +
                    Passengers + Length + Wheelbase + Width + Turn.circle + Weight +
                    Type + DriveTrain + Origin + AirBags + Man.trans.avail,
                  data = cars)[, -1]
dim(x)
round(cor(y), 2)

## ----split--------------------------------------------------------------------
set.seed(93)
held_out <- sample(nrow(x), 12)
x_train <- x[-held_out, ]
y_train <- y[-held_out, ]

## ----path, fig.height = 3.5---------------------------------------------------
fit <- qm_mvreg(x_train, y_train)
length(fit$lambda)     # levels fitted (of 100: the path ends once its fit stops changing)
plot(fit)

## ----cv-----------------------------------------------------------------------
set.seed(1)
time <- system.time(cv <- qm_cv_mvreg(x_train, y_train))
cv
plot(cv)

## ----parallel, eval = FALSE---------------------------------------------------
#  future::plan(future::multisession, workers = 4)
#  cv <- progressr::with_progress(qm_cv_mvreg(x_train, y_train, foldid = cv$foldid))

## ----coef---------------------------------------------------------------------
b <- sapply(coef(cv, s = "lambda_1se"), as.matrix)   # one sparse column per response
rownames(b) <- rownames(coef(cv)[[1]])
used <- c(TRUE, rowSums(b[-1, ] != 0) > 0)
signif(b[used, ], 3)

## ----omega--------------------------------------------------------------------
partial <- function(omega) {
  r <- -cov2cor(omega)
  diag(r) <- 1
  round(r, 2)
}
finite <- is.finite(cv$lambda_omega)
shown <- if (finite[cv$lambda_omega == cv$lambda_omega_min]) cv$lambda_omega_min else
  cv$lambda_omega[finite][which.min(cv$cvm_omega[finite])]
at <- max(cv$index["1se", ])
coupled <- qm_mvreg(x_train, y_train, lambda = cv$lambda, lambda_omega = shown)
loose <- qm_mvreg(x_train, y_train, lambda = cv$lambda, lambda_omega = 0.01)
shown
cbind(partial(coupled$omega[, , at]), partial(loose$omega[, , at]))

## ----predict------------------------------------------------------------------
pred <- predict(cv, x[held_out, ])[, , 1]   # n x K x 1: one penalty per response
estimated <- qm_cv_mvreg(x_train, y_train, foldid = cv$foldid,
                         lambda_omega = cv$lambda_omega[finite])
rmse <- function(fitted) sqrt(colMeans((y[held_out, ] - fitted)^2))
rbind(chosen = rmse(pred),
      estimated_omega = rmse(predict(estimated, x[held_out, ])[, , 1]),
      training_mean = rmse(matrix(colMeans(y_train), 12, 3, byrow = TRUE)))

