// The fits' entries (engine.h, precision.h): each runs the build of the fit
// that matches the kernels this process runs (fits.h).
#include "fits.h"

namespace quillmere {
namespace {

const Fits& fits() {
    static const Fits* const tables[] = {&engine::base::fits, &engine::avx2::fits,
                                         &engine::avx512::fits};
    static const Fits* const chosen = tables[chosen_build()];
    return *chosen;
}

}  // namespace

namespace engine {

index_t fit_path(const Problem& problem, GramCache* cache, Monitor& monitor, const Output& out) {
    return fits().path(problem, cache, monitor, out);
}

index_t fit_joint_path(const Problem& problem, const JointProblem& joint, GramCache* cache,
                       Monitor& monitor, const Output& out, const JointOutput& jout) {
    return fits().joint_path(problem, joint, cache, monitor, out, jout);
}

}  // namespace engine

namespace precision {

Result fit(const Problem& pb, double* omega, double* w, bool warm, engine::Monitor& monitor,
           const double* start_log_det, Workspace* work) {
    return fits().precision(pb, omega, w, warm, monitor, start_log_det, work);
}

}  // namespace precision
}  // namespace quillmere
