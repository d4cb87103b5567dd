// The native fits' failures that the R side answers in words of its own:
// each is thrown as a Failure holding its code, and the frame raises it as an
// R error of class "quillmere_failure" whose `code` is that number, so that R
// recognises a failure by its code (R/native_errors.R), never by its text.
// The codes are part of the library's interface to R: a code, once given,
// keeps its meaning.
#ifndef QUILLMERE_FAILURE_H
#define QUILLMERE_FAILURE_H

#include <stdexcept>

namespace quillmere {

// One line per failure: its name, its code, the name R knows it by (R reads
// the codes by these names from the library: R_native_codes) and its
// message.
#define QM_FAILURES(X)                                                                 \
    X(kOmegaNotDefinite, 1, "omega_not_definite", "'omega' must be positive definite") \
    X(kPrecisionLostDefiniteness, 2, "precision_lost_definiteness",                    \
      "the precision fit lost positive definiteness")                                  \
    X(kPrecisionStartNotDefinite, 3, "precision_start_not_definite",                   \
      "the start of the precision fit must be positive definite")

#define QM_FAILURE_CODE(name, code, label, message) name = code,
enum FailureCode { QM_FAILURES(QM_FAILURE_CODE) };
#undef QM_FAILURE_CODE

// The message of a failure.
const char* failure_message(FailureCode code);

// Defined with its members in failure.cpp, a baseline object, so that the
// objects built for wider instruction sets define none of it.
class Failure : public std::runtime_error {
public:
    explicit Failure(FailureCode code);
    ~Failure() override;
    FailureCode code() const { return code_; }

private:
    FailureCode code_;
};

// Throws Failure(code): the one way the fits raise one.
[[noreturn]] void fail(FailureCode code);

}  // namespace quillmere

#endif
