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
 *   - aliasing: no output may overlap an input or another output, unless
 *     the export says otherwise (the delta step updates qkv, conv_state and
 *     state in place). Inputs may overlap one another.
 *   - the products, the delta step and the sampler give bit-identical results
 *     at every instruction-set level and thread count; attention depends in
 *     its last bits on the level and the resolved thread count only.
 *   - NaN: every NaN that the products, attention and the delta step write
 *     is the positive quiet NaN with no payload, bits 0x7FC00000, whatever
 *     sign and payload the NaNs in the data had or an invalid operation
 *     (inf - inf, 0 x inf) gave. So NaN outputs are the same bits at every
 *     level and thread count as well.
 *
 * Worker pools and what they cost:
 *   - the global pool (one worker per logical processor) is built by the
 *     first compute call that reads its size, and kept.
 *   - every distinct threads value T >= 2 other than that size gets a pool
 *     of exactly T workers, built on its first use and kept for the life of
 *     the process: its threads stay (asleep when idle), each with the
 *     system's default stack reserved. Asking for many distinct values adds
 *     up: one call for each of 2 to 200 leaves about 20,000 threads. Use a
 *     few fixed values. Past the process's thread limit calls still succeed
 *     on the global pool, but each one tries the build again first (slow).
 *   - file reads use pools of their own size: a read with R >= 2 readers
 *     runs on the pool of R - 1 workers, the same pool that compute calls
 *     with threads = R - 1 use. While a long read runs, such calls share
 *     its busy workers and wait for them; give reads a reader count whose
 *     R - 1 is not a compute thread count.
 *   - per-thread buffers: a thread (a host thread or a worker) that runs
 *     a product whose decoder has a lane order of its own keeps one buffer
 *     of batch x cols floats (the largest so far, at most 1 MiB) for its
 *     life, where the input vectors are put in that order once per call.
 *     A host thread that runs attention on two or more threads over chunks
 *     of 769 positions or more keeps one of about n_pos x n_heads floats
 *     (at most 32 MiB) for the scores that idle workers compute.
 *   - fork(): pools do not survive into the child. A child of a process
 *     that has used the library builds pools of its own on first use (the
 *     parent's are left as they are); open file handles are inherited.
 *   - unloading: the library stays loaded once it has started a worker
 *     thread, as its workers outlive every call (on Linux it is never
 *     unloaded at all; on Windows it pins itself then). dlclose or
 *     FreeLibrary is harmless, and a later load finds the same library and
 *     its pools.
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
 * x: batch vectors of cols f32. y: batch vectors of rows f32, overlapping
 * neither weights nor x.
 * Returns 0, QEL_NULL_POINTER, QEL_INVALID_ARGUMENT or QEL_INTERNAL_FAILURE. */
QEL_API int32_t qel_gemv_bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols,
                                   const float* x, uint64_t batch, float* y, uint64_t threads);

/* Several bf16 products in one call: product j multiplies weights[j]
 * (rows[j] x cols[j]) with batch[j] vectors x[j] into y[j], exactly as
 * qel_gemv_bf16_rows would. Every product is checked, in index order, before
 * any is computed, so a fault in any product writes nothing at all. The rows
 * of all products share one parallel loop (threads >= 2 always uses the
 * pool). Products may share weights or inputs; no output may overlap an
 * input or another output.
 * Returns 0, QEL_NULL_POINTER (an array or one of its pointers is null),
 * QEL_INVALID_ARGUMENT (count 0, a product's sizes or alignment, the rows
 * adding up past 2^64 - 1, threads) or QEL_INTERNAL_FAILURE. */
QEL_API int32_t qel_gemv_bf16_group(uint64_t count, const uint16_t* const* weights,
                                    const uint64_t* rows, const uint64_t* cols,
                                    const float* const* x, const uint64_t* batch,
                                    float* const* y, uint64_t threads);

/* ---- MXFP4 products --------------------------------------------------------
 * y[b*rows + n] = sum_k w(n, k) * x[b*cols + k], with the weights stored as
 * 4-bit E2M1 codes and one E8M0 scale byte per 32 consecutive weights of a
 * row (a block): w = value(code) * 2^(scale - 127), exactly in f32 (scale 0
 * is 2^-127, scale 255 is infinity; codes 0 and 8 are +0 and -0). cols must
 * be a positive multiple of 32. Weight and scale arrays need no alignment
 * and their contents are never validated; x and y must be 4-byte aligned.
 *
 * Native layout: weights holds rows x cols / 2 bytes, 16 per block, byte j
 * of a block holding element 2j in its low and element 2j + 1 in its high
 * nibble; scales holds rows x cols / 32 bytes, one per block.
 * ggml layout: weights is an array of rows x cols / 32 blocks of 17 bytes:
 * the scale byte, then 16 bytes, byte 1 + j holding element j in its low and
 * element j + 16 in its high nibble.
 * Both layouts of the same codes and scales give the same bits.
 * Returns 0, QEL_NULL_POINTER, QEL_INVALID_ARGUMENT or QEL_INTERNAL_FAILURE. */
QEL_API int32_t qel_gemv_mxfp4_rows(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                                    uint64_t cols, const float* x, uint64_t batch, float* y,
                                    uint64_t threads);
QEL_API int32_t qel_gemv_mxfp4_ggml_rows(const uint8_t* weights, uint64_t rows, uint64_t cols,
                                         const float* x, uint64_t batch, float* y,
                                         uint64_t threads);
/* Several MXFP4 products of one layout in one call, as qel_gemv_bf16_group
 * does for bf16: product j equals the single call with element j of every
 * array; nothing is written unless every product passes its checks. */
QEL_API int32_t qel_gemv_mxfp4_group(uint64_t count, const uint8_t* const* weights,
                                     const uint8_t* const* scales, const uint64_t* rows,
                                     const uint64_t* cols, const float* const* x,
                                     const uint64_t* batch, float* const* y, uint64_t threads);
QEL_API int32_t qel_gemv_mxfp4_ggml_group(uint64_t count, const uint8_t* const* weights,
                                          const uint64_t* rows, const uint64_t* cols,
                                          const float* const* x, const uint64_t* batch,
                                          float* const* y, uint64_t threads);

/* ---- P12 product -----------------------------------------------------------
 * bf16 weights packed losslessly in 12 bits, addressed by flat position
 * p = n*cols + k: low_bytes[p] is the weight's low byte; its high byte is
 * high_table[code], code being the low nibble of codes[p/2] for even p and
 * the high nibble for odd p, unless p is listed in exc_pos (strictly
 * increasing, each in [0, rows*cols), 4-byte aligned), in which case it is
 * the matching exc_high byte. exc_pos and exc_high may be null when n_exc is
 * 0. y is the bf16 product of the decoded weights, bit for bit.
 * Returns 0, QEL_NULL_POINTER, QEL_INVALID_ARGUMENT (also for an exception
 * list out of order or out of range) or QEL_INTERNAL_FAILURE. */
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
 * scale must be finite; n_heads must be a multiple of n_kv_heads; out must
 * not overlap q or the caches.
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
 * of state (updated), gated RMS normalisation into out.
 * Channels of qkv (conv_dim = 2 k_heads key_dim + v_heads value_dim): queries,
 * keys, then values, head-major. qkv is read, then overwritten with the
 * convolved, activated channels. qkv, conv_state and state are each updated
 * in place; no buffer may overlap another (conv_weight, conv_bias, gate, dt,
 * beta_logit, a_log, dt_bias and norm_weight may overlap one another, being
 * only read).
 * conv_state, conv_weight: conv_dim x kernel (slot kernel-1 newest); conv_bias
 * may be null (zero bias); gate, out: v_heads x value_dim; dt, beta_logit,
 * a_log, dt_bias: v_heads; state: v_heads x key_dim x value_dim; norm_weight:
 * value_dim. Value head h shares key head h / (v_heads / k_heads). key_dim and
 * value_dim at most 256; eps >= 0 (+inf allowed); all pointers 4-byte aligned.
 * Returns QEL_OK, QEL_NULL_POINTER, QEL_INVALID_ARGUMENT (nothing touched) or
 * QEL_INTERNAL_FAILURE. Bit-identical at every level and thread count. */
QEL_API int32_t qel_delta_step(float* qkv, float* conv_state, const float* conv_weight,
                               const float* conv_bias, uint64_t conv_dim, uint64_t kernel,
                               const float* gate, const float* dt, const float* beta_logit,
                               const float* a_log, const float* dt_bias, float* state,
                               uint64_t k_heads, uint64_t v_heads, uint64_t key_dim,
                               uint64_t value_dim, const float* norm_weight, float eps,
                               float* out, uint64_t threads);

/* ---- token sampling --------------------------------------------------------
 * One token index per row of logits (rows x vocab, row-major) into
 * out_tokens[row]. temperature <= 0: the first largest logit (NaN never
 * wins; a row with nothing above -inf gives 0). Otherwise the logits are
 * divided by temperature, cut to the top_k largest (top_k read as unsigned;
 * 0 or >= vocab keeps all) and to the nucleus of mass top_p (>= 1 keeps
 * all), and one index is drawn by Gumbel-max with noise hashed from
 * seeds[row] and the index: a pure function of the row, its seed and the
 * parameters, the same at every thread count. Entries more than 21 below
 * the row's maximum in scaled units are never drawn. seeds are only read.
 * No alignment is required of any pointer; out_tokens must not overlap
 * logits or seeds. Rows go to the global pool when
 * rows > 1 and threads is 0 or above 1.
 * Returns QEL_OK; QEL_NULL_POINTER; QEL_INVALID_ARGUMENT for zero rows or
 * vocab, rows x vocab above 2^64 - 1, a non-finite temperature or top_p, or
 * threads above 1024; QEL_INTERNAL_FAILURE for vocab >= 2^60. */
QEL_API int32_t qel_sample_pick(const float* logits, uint64_t rows, uint64_t vocab,
                                const uint64_t* seeds, float temperature, int32_t top_k,
                                float top_p, int32_t* out_tokens, uint64_t threads);

/* ---- direct file reading ---------------------------------------------------
 * Unbuffered reads (the OS file cache is bypassed) spread over several
 * reader threads. Every read the library issues is 4096-aligned in file
 * position, length and memory address: when offset, len and dst are all
 * multiples of 4096 the data lands straight in dst, otherwise it passes
 * through a per-thread aligned buffer (kept, grown only, for the thread's
 * life). On Linux, file systems that refuse direct I/O are read normally.
 *
 * qel_open: opens path (null-terminated UTF-16) for unbuffered reading and
 * returns a handle number >= 1 (1, 2, 3, ... in order of successful opens,
 * never reused), or QEL_NULL_POINTER, QEL_IO_FAILURE (missing, unreadable,
 * not a regular file, or a name with an unpaired surrogate) or
 * QEL_INTERNAL_FAILURE. On Windows others may read the file but not write it
 * while it is open. The file's size is taken here: reads never go past it,
 * so a file whose size is 0 at open (as most /proc files report) reads as
 * empty, every read of it past its end.
 * qel_read_at: copies bytes [offset, offset + len) of the file into dst.
 * chunk: piece size hint (0 = 16 MiB; rounded up to 4096, at most 256 MiB);
 * threads: reader count hint (0 = 4, at most 32). len 0 returns 0 before any
 * other check. Returns 0, QEL_NULL_POINTER, QEL_INVALID_ARGUMENT (range end
 * above 2^64 - 4096, or a handle that is not open), QEL_PAST_END_OF_FILE
 * (range past the size seen at open, checked before reading; or the file
 * ended early), QEL_IO_FAILURE or QEL_INTERNAL_FAILURE. Reads on one handle
 * may run concurrently.
 * qel_close: forgets the handle (0, or QEL_INVALID_ARGUMENT if not open);
 * reads already running on it finish, and the file is closed after them.
 * qel_read_direct: the same read by path with 4 readers, opening and closing
 * the file in the call (on Windows, writers may share the file meanwhile).
 * Returns the statuses of qel_read_at, and QEL_IO_FAILURE when the file
 * cannot be opened.
 *
 * What a read leaves in dst is the same for both exports, whether the data
 * goes straight into dst or through the bounce buffers. A read that returns
 * 0 has delivered exactly the file's bytes of the range. A failed check (a
 * null pointer, a bad range or handle, a range past the size, a file that
 * cannot be opened) writes nothing. A failure while reading (the file ended
 * early, the system refused a read, an internal failure) leaves
 * [dst, dst + len) unspecified: some pieces may have arrived, and a file cut
 * short during the read may leave the start of a piece and, past its new
 * end, whatever the system wrote there. Bytes outside [dst, dst + len) are
 * never written. Nothing stops others from changing a file while it is read
 * (on Linux at all, on Windows during qel_read_direct): each piece holds the
 * bytes it found when it was read. */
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
