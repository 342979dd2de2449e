/* The public header must compile as C, as a C host includes it. */
#include "qel_native.h"

int32_t (*const qel_c_header_check[])(const uint16_t*, uint64_t, uint64_t, const float*, uint64_t,
                                      float*, uint64_t) = {qel_gemv_bf16_rows};
