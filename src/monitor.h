// How a native fit reports to its caller and is interrupted: the Monitor the
// caller supplies and the Meter through which a fit counts its work between
// polls. Plain C++ only, so that every fit can take one without the engine.
#ifndef QUILLMERE_MONITOR_H
#define QUILLMERE_MONITOR_H

#include "kernels.h"

namespace quillmere {
namespace engine {

// What the caller of a fit provides: poll() is called after every few
// milliseconds of work, level_done() after each level, with that level's
// Output::fit; level_done() returns false to end the path after that level.
// Either may throw (an interrupt, an error in a callback): the fit then
// unwinds, and everything it holds is freed on the way.
class Monitor {
public:
    virtual void poll() = 0;
    virtual bool level_done(index_t level, index_t nonzero, int niter, bool converged,
                            double fit) = 0;

protected:
    ~Monitor() {}
};

// Work between two polls, in floating-point operations: about a millisecond.
const double kPollWork = 1 << 21;

// Counts work and polls the monitor when enough has been done. Every native
// fit that takes a Monitor (the path engine, the precision step) meters its
// work through one.
class Meter {
public:
    explicit Meter(Monitor& monitor) : monitor_(monitor), work_(0) {}
    void add(double work) {
        work_ += work;
        if (work_ >= kPollWork) {
            work_ = 0;
            monitor_.poll();
        }
    }
    Monitor& monitor() { return monitor_; }

private:
    Monitor& monitor_;
    double work_;
};

}  // namespace engine
}  // namespace quillmere

#endif
