// The first header of every kernel source: the standard library's headers
// that Eigen and the kernels use, and the compiler's vector intrinsics, all
// read before a wide source opens its AVX2 + FMA region (QM_WIDE_BEGIN).
//
// A function takes the target of the point where it is defined, so every
// inline function and template of these headers is baseline code even where
// wide code instantiates or inlines it. An out-of-line copy that a wide object
// emits (a weak symbol) is then the same code as the baseline objects' copy,
// and the linker may keep either. Were a standard header first read inside the
// region, its copies would be AVX2 code under the standard library's names,
// and the linker could hand one to baseline callers.
#ifndef QUILLMERE_KERNEL_PRELUDE_H
#define QUILLMERE_KERNEL_PRELUDE_H

#include "isa.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// gcc's intrinsics headers mark each instruction set's functions with its own
// target, so they can be read at the baseline.
#if defined(QM_WIDE_TARGET)
#include <immintrin.h>
#endif

#endif
