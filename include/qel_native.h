/*
 * qel_native — CPU kernels for transformer decoding, called by a host engine.
 *
 * Every export takes host-owned pointers and unsigned 64-bit counts, checks
 * them in a fixed order before touching any output, and returns a status:
 * 0 on success, a negative QEL_* code otherwise (qel_open returns a handle or
 * a negative code in 64 bits). No export keeps a pointer after it returns,
 * writes a log, or calls back into the host. Any number of host threads may
 * call any exports at once.
 *
 * Conventions shared by every export:
 *   - f32 and 32-bit integer pointers must be 4-byte aligned, bf16 pointers
 *     2-byte aligned (else QEL_INVALID_ARGUMENT); byte data needs nothing.
 *   - products of element counts (rows x cols, batch x cols, ...) must stay
 *     below 2^61 (else QEL_INVALID_ARGUMENT).
 *   - threads: 0 = one worker per logical processor (the global pool),
 *     1..1024 = exactly that many workers (a pool of that size is built on
 *     first use and kept), above 1024 = QEL_INVALID_ARGUMENT; fewer than 2
 *     runs on the calling thread.
 *   - outputs are overwritten, never accumulated into. After
 *     QEL_INTERNAL_FAILURE the outputs are unspecified.
 *   - the products, the delta step and the sampler give bit-identical results
 *     at every instruction-set level and thread count; attention depends in
 *     its last bits on the level and the resolved thread count only.
 *
 * Environment: QEL_NATIVE_ISA = "scalar" or "avx2" lowers the instruction-set
 * level, read once at the first compute call. Any other value is ignored.
 *
 * Out of memory: when the heap cannot serve a request, the library writes
 * "memory allocation of <bytes> bytes failed" to standard error and ends the
 * process.
 */
#ifndef QEL_NATIVE_H
#define QEL_NATIVE_H

#include <stdint.h>

#define QEL_NATIVE_VERSION_MAJOR 0
#define QEL_NATIVE_VERSION_MINOR 1
#define QEL_NATIVE_VERSION_PATCH 0

#if defined(_WIN32)
#  if defined(QEL_NATIVE_BUILD)
#    define QEL_API __declspec(dllexport)
#  elif defined(QEL_NATIVE_STATIC)
#    define QEL_API
#  else
#    define QEL_API __declspec(dllimport)
#  endif
#else
#  define QEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. -2 to -5 are never returned. */
#define QEL_OK 0
#define QEL_NULL_POINTER (-1)        /* a needed pointer is null */
#define QEL_INVALID_ARGUMENT (-6)    /* a count, size, alignment, float, threads or handle is out of range */
#define QEL_INTERNAL_FAILURE (-7)    /* a failure was raised during the call and caught */
#define QEL_IO_FAILURE (-8)          /* the OS refused to open, size or read the file */
#define QEL_PAST_END_OF_FILE (-9)    /* the range goes past the end of the file */

/* ---- bf16 products --------------------------------------------------------
 * y[b*rows + n] = sum_k bf16(weights[n*cols + k]) * x[b*cols + k]
 * for b < batch, n < rows. weights: rows x cols bf16 words, row-major, dense.
 * x: batch vectors of cols f32. y: batch vectors of rows f32.
 * Returns 0, QEL_NULL_POINTER, QEL_INVALID_ARGUMENT or QEL_INTERNAL_FAILURE. */
QEL_API int32_t qel_gemv_bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols,
                                   const float* x, uint64_t batch, float* y, uint64_t threads);

/* Several bf16 products in one call: product j multiplies weights[j]
 * (rows[j] x cols[j]) with batch[j] vectors x[j] into y[j]. */
QEL_API int32_t qel_gemv_bf16_group(uint64_t count, const uint16_t* const* weights,
                                    const uint64_t* rows, const uint64_t* cols,
                                    const float* const* x, const uint64_t* batch,
                                    float* const* y, uint64_t threads);

/* ---- MXFP4 products --------------------------------------------------------
 * Native layout: weights holds rows x cols / 2 bytes of 4-bit codes, scales
 * rows x cols / 32 bytes of power-of-two exponents. ggml layout: weights is
 * an array of 17-byte blocks (one scale byte, 16 code bytes) of 32 weights.
 * cols must be a multiple of 32. */
QEL_API int32_t qel_gemv_mxfp4_rows(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                                    uint64_t cols, const float* x, uint64_t batch, float* y,
                                    uint64_t threads);
QEL_API int32_t qel_gemv_mxfp4_ggml_rows(const uint8_t* weights, uint64_t rows, uint64_t cols,
                                         const float* x, uint64_t batch, float* y,
                                         uint64_t threads);
QEL_API int32_t qel_gemv_mxfp4_group(uint64_t count, const uint8_t* const* weights,
                                     const uint8_t* const* scales, const uint64_t* rows,
                                     const uint64_t* cols, const float* const* x,
                                     const uint64_t* batch, float* const* y, uint64_t threads);
QEL_API int32_t qel_gemv_mxfp4_ggml_group(uint64_t count, const uint8_t* const* weights,
                                          const uint64_t* rows, const uint64_t* cols,
                                          const float* const* x, const uint64_t* batch,
                                          float* const* y, uint64_t threads);

/* ---- P12 product -----------------------------------------------------------
 * bf16 weights packed losslessly in 12 bits: a low-byte plane, a 4-bit code
 * plane, a 16-entry high-byte table and a list of exceptions (positions and
 * their high bytes; both may be null when n_exc is 0). */
QEL_API int32_t qel_gemv_p12_rows(const uint8_t* low_bytes, const uint8_t* codes,
                                  const uint8_t* high_table, const int32_t* exc_pos,
                                  const uint8_t* exc_high, uint64_t n_exc, uint64_t rows,
                                  uint64_t cols, const float* x, uint64_t batch, float* y,
                                  uint64_t threads);

/* ---- attention decode ------------------------------------------------------
 * One new position of n_heads query heads (q: n_heads x head_dim f32) against
 * n_pos cached positions of n_kv_heads key/value heads; head h reads kv head
 * h / (n_heads / n_kv_heads). Cache head g starts at g * k_head_stride
 * (v_head_stride) elements, positions at head_dim apart; the strides are at
 * least n_pos * head_dim. out[h] = sum_p softmax_p(scale * q[h].K[p]) V[p],
 * n_heads x head_dim f32, fully overwritten. The caches are f32 (4-byte
 * aligned) or bf16 words (2-byte aligned); q and out are f32 in both.
 * scale must be finite; n_heads must be a multiple of n_kv_heads.
 * The result depends in its last bits on the instruction-set level and on
 * the resolved thread count (which cuts the positions into chunks), never on
 * scheduling. NaN and infinities in the data propagate.
 * Returns 0, QEL_NULL_POINTER, QEL_INVALID_ARGUMENT or QEL_INTERNAL_FAILURE. */
QEL_API int32_t qel_attn_decode_f32(const float* q, const float* k_cache, const float* v_cache,
                                    uint64_t n_pos, uint64_t n_heads, uint64_t n_kv_heads,
                                    uint64_t head_dim, uint64_t k_head_stride,
                                    uint64_t v_head_stride, float scale, float* out,
                                    uint64_t threads);
QEL_API int32_t qel_attn_decode_bf16(const float* q, const uint16_t* k_cache,
                                     const uint16_t* v_cache, uint64_t n_pos, uint64_t n_heads,
                                     uint64_t n_kv_heads, uint64_t head_dim,
                                     uint64_t k_head_stride, uint64_t v_head_stride, float scale,
                                     float* out, uint64_t threads);

/* ---- gated delta-rule step -------------------------------------------------
 * One token of a gated delta-rule recurrent layer: causal convolution over
 * conv_state (updated), normalised query and key, gated decay and delta update
 * of state (updated), gated RMS normalisation into out. */
QEL_API int32_t qel_delta_step(const float* qkv, float* conv_state, const float* conv_weight,
                               const float* conv_bias, uint64_t conv_dim, uint64_t kernel,
                               const float* gate, const float* dt, const float* beta_logit,
                               const float* a_log, const float* dt_bias, float* state,
                               uint64_t k_heads, uint64_t v_heads, uint64_t key_dim,
                               uint64_t value_dim, const float* norm_weight, float eps,
                               float* out, uint64_t threads);

/* ---- token sampling --------------------------------------------------------
 * One token per row of logits (rows x vocab): greedy when temperature <= 0,
 * else temperature, top-k and nucleus (top_p) cuts and a draw that depends
 * only on seeds[row]. No alignment is required of any pointer. */
QEL_API int32_t qel_sample_pick(const float* logits, uint64_t rows, uint64_t vocab,
                                const uint64_t* seeds, float temperature, int32_t top_k,
                                float top_p, int32_t* out_tokens, uint64_t threads);

/* ---- direct file reading ---------------------------------------------------
 * qel_open: opens path (null-terminated UTF-16) for unbuffered reading and
 * returns a handle number >= 1, or QEL_NULL_POINTER, QEL_IO_FAILURE or
 * QEL_INTERNAL_FAILURE. Handle numbers are never reused.
 * qel_read_at: copies len bytes from offset into dst, with parallel aligned
 * reads (chunk: piece size hint, 0 = default; threads: reader count hint,
 * 0 = 4, at most 32). qel_close: forgets the handle.
 * qel_read_direct: the same read by path, without a handle. */
QEL_API int64_t qel_open(const uint16_t* path);
QEL_API int32_t qel_read_at(uint64_t id, uint64_t offset, uint64_t len, void* dst, uint64_t chunk,
                            uint64_t threads);
QEL_API int32_t qel_close(uint64_t id);
QEL_API int32_t qel_read_direct(const uint16_t* path, uint64_t offset, uint64_t len, void* dst,
                                uint64_t chunk);

#ifdef __cplusplus
}
#endif

#endif /* QEL_NATIVE_H */
