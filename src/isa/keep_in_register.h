// Hides a vector's value from the compiler inside a kernel unit, so that it
// stays in a register: a value that several instructions use is otherwise
// loaded again by each of them (GCC folds the load into the instruction),
// or built again from its constant wherever it is used. Nothing at the
// portable level, whose values are not vectors.
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif

namespace qel::QEL_ISA_NS {

template <class V>
inline void keep_in_register(V& v) {
#if QEL_ISA_LEVEL == 0
  asm("" : "+v"(v));  // any of the 32 vector registers
#elif QEL_ISA_LEVEL == 1
  asm("" : "+x"(v));
#else
  (void)v;
#endif
}

}  // namespace qel::QEL_ISA_NS
