/*
 * The floor for the solver's update loop: one serial chain of multiply-adds,
 * s = s + x[i] * y[i], with nothing else in the loop. The chain runs over the
 * n entries `reps` times without restarting, so no pass can be hoisted or
 * skipped. Built by bench/solver.R with the solver's own floating-point flags.
 */
void serial_chain(double* x, double* y, int* n, int* reps, double* out) {
    const int len = *n;
    const int times = *reps;
    double s = *out;
    for (int r = 0; r < times; ++r)
        for (int i = 0; i < len; ++i) s += x[i] * y[i];
    *out = s;
}
