// The fits as each build compiles them: the path engine and the precision
// step (engine.cpp, joint.cpp, precision.cpp) are compiled once per instruction set,
// as the kernels are, into the namespaces quillmere::engine::B and
// quillmere::precision::B for each build B (base, avx2, avx512). The one
// entry of each fit that the rest of the library calls (engine.h,
// precision.h) is baseline code (fits.cpp) and runs the build that
// kernels() runs, through that build's table.
#ifndef QUILLMERE_FITS_H
#define QUILLMERE_FITS_H

#include "engine.h"
#include "precision.h"

namespace quillmere {

struct Fits {
    index_t (*path)(const engine::Problem& problem, engine::GramCache* cache,
                    engine::Monitor& monitor, const engine::Output& out);
    index_t (*joint_path)(const engine::Problem& problem, const engine::JointProblem& joint,
                          engine::GramCache* cache, engine::Monitor& monitor,
                          const engine::Output& out, const engine::JointOutput& jout);
    precision::Result (*precision)(const precision::Problem& pb, double* omega, double* w,
                                   bool warm, engine::Monitor& monitor, const double* start_log_det,
                                   precision::Workspace* work);
};

#define QM_FITS_DECLARE(build)                                                                   \
    namespace engine {                                                                           \
    namespace build {                                                                            \
    index_t fit_path(const Problem& problem, GramCache* cache, Monitor& monitor,                 \
                     const Output& out);                                                         \
    index_t fit_joint_path(const Problem& problem, const JointProblem& joint, GramCache* cache,  \
                           Monitor& monitor, const Output& out, const JointOutput& jout);        \
    extern const Fits fits;                                                                      \
    }                                                                                            \
    }                                                                                            \
    namespace precision {                                                                        \
    namespace build {                                                                            \
    Result fit(const Problem& pb, double* omega, double* w, bool warm, engine::Monitor& monitor, \
               const double* start_log_det, Workspace* work);                                    \
    }                                                                                            \
    }

QM_FITS_DECLARE(base)
QM_FITS_DECLARE(avx2)
QM_FITS_DECLARE(avx512)

#undef QM_FITS_DECLARE

}  // namespace quillmere

#endif
