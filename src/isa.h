// Whether this compiler can build the AVX2 + FMA kernels: gcc on x86-64, which
// compiles a whole translation unit for those instructions by a pragma, so
// the build needs no machine flags. Includes nothing: the wide sources read
// it before any other header.
#ifndef QUILLMERE_ISA_H
#define QUILLMERE_ISA_H

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QM_HAVE_AVX2 1
#endif

#endif
