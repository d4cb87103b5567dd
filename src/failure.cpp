// The native fits' failures (failure.h).
#include "failure.h"

namespace quillmere {

// Maps each code to its text through a switch generated from QM_FAILURES; fail() throws a Failure
// whose what() is that text.
const char* failure_message(FailureCode code) {
    switch (code) {
#define QM_FAILURE_CASE(name, code, label, message) \
    case name:                                      \
        return message;
        QM_FAILURES(QM_FAILURE_CASE)
#undef QM_FAILURE_CASE
    }
    // Reached only by a value outside the list, such as 0 cast to FailureCode.
    return "unknown failure";
}

Failure::Failure(FailureCode code) : std::runtime_error(failure_message(code)), code_(code) {}

Failure::~Failure() {}

void fail(FailureCode code) { throw Failure(code); }

}  // namespace quillmere
