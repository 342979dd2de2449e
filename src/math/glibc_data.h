// The constants of glibc's single-precision expf and logf (2.28 and later),
// shared by the plain models and the vector routines. Data only: the same
// bits in every unit that includes it, at every level.
#pragma once

#include <cstdint>

namespace qel::glibc {

// expf: x * 32 / ln 2 = k + r, exp(x) = 2^(k/32) * 2^(r/32), 2^(r/32) by a
// cubic. kExpTable[i] is the bit pattern of 2^(i/32) minus i << 47, so that
// adding k << 47 to entry k mod 32 gives 2^(k/32) as a double.
inline constexpr int kExpTableBits = 5;
inline constexpr uint64_t kExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
inline constexpr double kExpInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
inline constexpr double kExpShift = 0x1.8p52;  // adding it rounds to an integer in the low bits
inline constexpr double kExpC0 = 0x1.c6af84b912394p-20;  // the cubic in r, scaled by 1/32^i
inline constexpr double kExpC1 = 0x1.ebfce50fac4f3p-13;
inline constexpr double kExpC2 = 0x1.62e42ff0c52d6p-6;
// Inputs with bits 20-30 at or above this (|x| >= 88, infinities, NaN) leave
// the common path.
inline constexpr uint32_t kExpTop12Limit = 0x42b;

// logf: x = 2^k z with z in [0x3f330000, 2 * 0x3f330000) as a float,
// log(x) = log1p(z / c - 1) + log(c) + k ln 2 for the c of z's sixteenth of
// that range, log1p(r) by a short polynomial.
inline constexpr int kLogTableBits = 4;
inline constexpr uint32_t kLogOff = 0x3f330000;
inline constexpr double kLogInvC[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010bp+0,  0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0,  0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1p+0,               0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
inline constexpr double kLogC[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c81p-3,   -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0p+0,                0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d22477p-3,   0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2,
};
inline constexpr double kLogLn2 = 0x1.62e42fefa39efp-1;
inline constexpr double kLogA0 = -0x1.00ea348b88334p-2;
inline constexpr double kLogA1 = 0x1.5575b0be00b6ap-2;
inline constexpr double kLogA2 = -0x1.ffffef20a4123p-2;
// The common path takes normal positive x: bits - 0x00800000 below this,
// unsigned.
inline constexpr uint32_t kLogNormalSpan = 0x7f800000 - 0x00800000;

}  // namespace qel::glibc
