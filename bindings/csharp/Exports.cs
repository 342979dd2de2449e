// The fifteen exports of qel_native exactly as include/qel_native.h declares
// them: blittable types only (uint64_t counts are ulong, floats are float
// passed by value, int32_t is int, qel_open's int64_t is long, UTF-16 paths
// are ushort*), the platform's C calling convention, no marshalling.
//
// These are the raw calls: nothing is checked here. Qel and QelFile are the
// checked layer over them.
using System.Runtime.InteropServices;
using System.Security;

namespace QelNative
{
    [SuppressUnmanagedCodeSecurity]
    public static unsafe class Exports
    {
        // Resolves to qel_native.dll on Windows and libqel_native.so on Linux.
        public const string Library = "qel_native";
        private const CallingConvention Convention = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_gemv_bf16_rows(ushort* weights, ulong rows, ulong cols,
            float* x, ulong batch, float* y, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_gemv_bf16_group(ulong count, ushort** weights, ulong* rows,
            ulong* cols, float** x, ulong* batch, float** y, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_gemv_mxfp4_rows(byte* weights, byte* scales, ulong rows,
            ulong cols, float* x, ulong batch, float* y, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_gemv_mxfp4_ggml_rows(byte* weights, ulong rows, ulong cols,
            float* x, ulong batch, float* y, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_gemv_mxfp4_group(ulong count, byte** weights, byte** scales,
            ulong* rows, ulong* cols, float** x, ulong* batch, float** y, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_gemv_mxfp4_ggml_group(ulong count, byte** weights,
            ulong* rows, ulong* cols, float** x, ulong* batch, float** y, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_gemv_p12_rows(byte* low_bytes, byte* codes,
            byte* high_table, int* exc_pos, byte* exc_high, ulong n_exc, ulong rows, ulong cols,
            float* x, ulong batch, float* y, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_attn_decode_f32(float* q, float* k_cache, float* v_cache,
            ulong n_pos, ulong n_heads, ulong n_kv_heads, ulong head_dim, ulong k_head_stride,
            ulong v_head_stride, float scale, float* @out, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_attn_decode_bf16(float* q, ushort* k_cache, ushort* v_cache,
            ulong n_pos, ulong n_heads, ulong n_kv_heads, ulong head_dim, ulong k_head_stride,
            ulong v_head_stride, float scale, float* @out, ulong threads);

        // qkv is read and then overwritten in place with the convolved,
        // activated channels.
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_delta_step(float* qkv, float* conv_state, float* conv_weight,
            float* conv_bias, ulong conv_dim, ulong kernel, float* gate, float* dt,
            float* beta_logit, float* a_log, float* dt_bias, float* state, ulong k_heads,
            ulong v_heads, ulong key_dim, ulong value_dim, float* norm_weight, float eps,
            float* @out, ulong threads);

        // top_k is read as unsigned 32 bits.
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_sample_pick(float* logits, ulong rows, ulong vocab,
            ulong* seeds, float temperature, int top_k, float top_p, int* out_tokens,
            ulong threads);

        // A handle >= 1, or a negative status.
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern long qel_open(ushort* path);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_read_at(ulong id, ulong offset, ulong len, void* dst,
            ulong chunk, ulong threads);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_close(ulong id);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int qel_read_direct(ushort* path, ulong offset, ulong len, void* dst,
            ulong chunk);
    }
}
