// The checked layer over the compute exports. Every method checks its
// arguments before the call and throws, naming the argument:
// ArgumentOutOfRangeException for a count that is not positive,
// ArgumentException for a span whose length is not what the shape says, for
// data off its element alignment, or for an output that overlaps an input.
// A status the library returns becomes a QelException with its code.
//
// Spans are pinned where they lie, never copied: the library reads and writes
// the caller's own memory. Shapes are ints, as span lengths are.
using System;
using System.Runtime.InteropServices;

namespace QelNative
{
    public static unsafe partial class Qel
    {
        // ---- bf16, MXFP4 and P12 products ---------------------------------

        /// <summary>y (batch x rows) = W (rows x cols, bf16 words) times each of
        /// the batch vectors of x (batch x cols).</summary>
        public static void GemvBf16Rows(ReadOnlySpan<ushort> weights, int rows, int cols,
            ReadOnlySpan<float> x, int batch, Span<float> y, int threads = 0)
        {
            Shape(rows, cols, batch);
            Check.Length(weights.Length, (long)rows * cols, nameof(weights), "rows x cols");
            Vectors(x, y, rows, cols, batch);
            ulong t = Check.Threads(threads);
            fixed (ushort* pw = &MemoryMarshal.GetReference(weights))
            fixed (float* px = &MemoryMarshal.GetReference(x))
            fixed (float* py = &MemoryMarshal.GetReference(y))
            {
                Check.Aligned(pw, 2, nameof(weights));
                Pointers(px, x.Length, py, y.Length, pw, weights.Length * 2L, nameof(weights));
                QelException.Check("qel_gemv_bf16_rows", Exports.qel_gemv_bf16_rows(pw,
                    (ulong)rows, (ulong)cols, px, (ulong)batch, py, t));
            }
        }

        /// <summary>The product into a new array of batch x rows floats.</summary>
        public static float[] GemvBf16Rows(ushort[] weights, int rows, int cols, float[] x,
            int batch = 1, int threads = 0)
        {
            NotNull(weights, nameof(weights));
            NotNull(x, nameof(x));
            var y = Output(rows, batch);
            GemvBf16Rows(weights, rows, cols, x, batch, y, threads);
            return y;
        }

        /// <summary>The product with MXFP4 weights in the native layout: codes
        /// (rows x cols / 2 bytes, two 4-bit codes each) and scales (rows x
        /// cols / 32 E8M0 bytes); cols a multiple of 32.</summary>
        public static void GemvMxfp4Rows(ReadOnlySpan<byte> codes, ReadOnlySpan<byte> scales,
            int rows, int cols, ReadOnlySpan<float> x, int batch, Span<float> y, int threads = 0)
        {
            Shape(rows, cols, batch);
            Check.Length(codes.Length, (long)rows * cols / 2, nameof(codes), "rows x cols / 2");
            Check.Length(scales.Length, (long)rows * cols / 32, nameof(scales),
                "rows x cols / 32");
            Vectors(x, y, rows, cols, batch);
            ulong t = Check.Threads(threads);
            fixed (byte* pc = &MemoryMarshal.GetReference(codes))
            fixed (byte* ps = &MemoryMarshal.GetReference(scales))
            fixed (float* px = &MemoryMarshal.GetReference(x))
            fixed (float* py = &MemoryMarshal.GetReference(y))
            {
                Pointers(px, x.Length, py, y.Length, pc, codes.Length, nameof(codes));
                Check.Apart(py, y.Length * 4L, ps, scales.Length, nameof(y), nameof(scales));
                QelException.Check("qel_gemv_mxfp4_rows", Exports.qel_gemv_mxfp4_rows(pc, ps,
                    (ulong)rows, (ulong)cols, px, (ulong)batch, py, t));
            }
        }

        public static float[] GemvMxfp4Rows(byte[] codes, byte[] scales, int rows, int cols,
            float[] x, int batch = 1, int threads = 0)
        {
            NotNull(codes, nameof(codes));
            NotNull(scales, nameof(scales));
            NotNull(x, nameof(x));
            var y = Output(rows, batch);
            GemvMxfp4Rows(codes, scales, rows, cols, x, batch, y, threads);
            return y;
        }

        /// <summary>The product with MXFP4 weights in the ggml layout: rows x
        /// cols / 32 blocks of 17 bytes (the scale byte, then 16 code
        /// bytes).</summary>
        public static void GemvMxfp4GgmlRows(ReadOnlySpan<byte> blocks, int rows, int cols,
            ReadOnlySpan<float> x, int batch, Span<float> y, int threads = 0)
        {
            Shape(rows, cols, batch);
            Check.Length(blocks.Length, (long)rows * cols / 32 * 17, nameof(blocks),
                "rows x cols / 32 x 17");
            Vectors(x, y, rows, cols, batch);
            ulong t = Check.Threads(threads);
            fixed (byte* pb = &MemoryMarshal.GetReference(blocks))
            fixed (float* px = &MemoryMarshal.GetReference(x))
            fixed (float* py = &MemoryMarshal.GetReference(y))
            {
                Pointers(px, x.Length, py, y.Length, pb, blocks.Length, nameof(blocks));
                QelException.Check("qel_gemv_mxfp4_ggml_rows", Exports.qel_gemv_mxfp4_ggml_rows(
                    pb, (ulong)rows, (ulong)cols, px, (ulong)batch, py, t));
            }
        }

        public static float[] GemvMxfp4GgmlRows(byte[] blocks, int rows, int cols, float[] x,
            int batch = 1, int threads = 0)
        {
            NotNull(blocks, nameof(blocks));
            NotNull(x, nameof(x));
            var y = Output(rows, batch);
            GemvMxfp4GgmlRows(blocks, rows, cols, x, batch, y, threads);
            return y;
        }

        /// <summary>The product with P12 weights: lowBytes (rows x cols), codes
        /// (ceil(rows x cols / 2) bytes, the code of flat position p in the low
        /// nibble of codes[p / 2] for even p), highTable (16 bytes), and the
        /// exceptions excPos (strictly increasing flat positions) with their
        /// high bytes excHigh, both empty when there are none.</summary>
        public static void GemvP12Rows(ReadOnlySpan<byte> lowBytes, ReadOnlySpan<byte> codes,
            ReadOnlySpan<byte> highTable, ReadOnlySpan<int> excPos, ReadOnlySpan<byte> excHigh,
            int rows, int cols, ReadOnlySpan<float> x, int batch, Span<float> y, int threads = 0)
        {
            Shape(rows, cols, batch);
            long weights = (long)rows * cols;
            Check.Length(lowBytes.Length, weights, nameof(lowBytes), "rows x cols");
            Check.Length(codes.Length, (weights + 1) / 2, nameof(codes), "ceil(rows x cols / 2)");
            Check.Length(highTable.Length, 16, nameof(highTable), "the 16 table entries");
            Check.Length(excHigh.Length, excPos.Length, nameof(excHigh), "excPos.Length");
            Vectors(x, y, rows, cols, batch);
            ulong t = Check.Threads(threads);
            fixed (byte* pl = &MemoryMarshal.GetReference(lowBytes))
            fixed (byte* pc = &MemoryMarshal.GetReference(codes))
            fixed (byte* ph = &MemoryMarshal.GetReference(highTable))
            fixed (int* pp = &MemoryMarshal.GetReference(excPos))
            fixed (byte* pe = &MemoryMarshal.GetReference(excHigh))
            fixed (float* px = &MemoryMarshal.GetReference(x))
            fixed (float* py = &MemoryMarshal.GetReference(y))
            {
                if (excPos.Length > 0) Check.Aligned(pp, 4, nameof(excPos));
                Pointers(px, x.Length, py, y.Length, pl, lowBytes.Length, nameof(lowBytes));
                Check.Apart(py, y.Length * 4L, pc, codes.Length, nameof(y), nameof(codes));
                QelException.Check("qel_gemv_p12_rows", Exports.qel_gemv_p12_rows(pl, pc, ph,
                    excPos.Length > 0 ? pp : null, excPos.Length > 0 ? pe : null,
                    (ulong)excPos.Length, (ulong)rows, (ulong)cols, px, (ulong)batch, py, t));
            }
        }

        public static float[] GemvP12Rows(byte[] lowBytes, byte[] codes, byte[] highTable,
            int[] excPos, byte[] excHigh, int rows, int cols, float[] x, int batch = 1,
            int threads = 0)
        {
            NotNull(lowBytes, nameof(lowBytes));
            NotNull(codes, nameof(codes));
            NotNull(highTable, nameof(highTable));
            NotNull(x, nameof(x));
            var y = Output(rows, batch);
            GemvP12Rows(lowBytes, codes, highTable, excPos, excHigh, rows, cols, x, batch, y,
                threads);
            return y;
        }

        // ---- attention decode -------------------------------------------------

        /// <summary>Attention of one new position for nHeads query heads (q and
        /// output: nHeads x headDim) over nPos positions of an f32 key/value
        /// cache: head g's positions start at g x kHeadStride (vHeadStride)
        /// elements, headDim apart.</summary>
        public static void AttnDecodeF32(ReadOnlySpan<float> q, ReadOnlySpan<float> kCache,
            ReadOnlySpan<float> vCache, int nPos, int nHeads, int nKvHeads, int headDim,
            int kHeadStride, int vHeadStride, float scale, Span<float> output, int threads = 0)
        {
            Attention(q, kCache.Length, vCache.Length, nPos, nHeads, nKvHeads, headDim,
                kHeadStride, vHeadStride, output);
            ulong t = Check.Threads(threads);
            fixed (float* pq = &MemoryMarshal.GetReference(q))
            fixed (float* pk = &MemoryMarshal.GetReference(kCache))
            fixed (float* pv = &MemoryMarshal.GetReference(vCache))
            fixed (float* po = &MemoryMarshal.GetReference(output))
            {
                AttentionPointers(pq, q.Length, pk, kCache.Length * 4L, pv, vCache.Length * 4L, 4,
                    po, output.Length);
                QelException.Check("qel_attn_decode_f32", Exports.qel_attn_decode_f32(pq, pk, pv,
                    (ulong)nPos, (ulong)nHeads, (ulong)nKvHeads, (ulong)headDim,
                    (ulong)kHeadStride, (ulong)vHeadStride, scale, po, t));
            }
        }

        /// <summary>AttnDecodeF32 over a cache of bf16 words.</summary>
        public static void AttnDecodeBf16(ReadOnlySpan<float> q, ReadOnlySpan<ushort> kCache,
            ReadOnlySpan<ushort> vCache, int nPos, int nHeads, int nKvHeads, int headDim,
            int kHeadStride, int vHeadStride, float scale, Span<float> output, int threads = 0)
        {
            Attention(q, kCache.Length, vCache.Length, nPos, nHeads, nKvHeads, headDim,
                kHeadStride, vHeadStride, output);
            ulong t = Check.Threads(threads);
            fixed (float* pq = &MemoryMarshal.GetReference(q))
            fixed (ushort* pk = &MemoryMarshal.GetReference(kCache))
            fixed (ushort* pv = &MemoryMarshal.GetReference(vCache))
            fixed (float* po = &MemoryMarshal.GetReference(output))
            {
                AttentionPointers(pq, q.Length, pk, kCache.Length * 2L, pv, vCache.Length * 2L, 2,
                    po, output.Length);
                QelException.Check("qel_attn_decode_bf16", Exports.qel_attn_decode_bf16(pq, pk,
                    pv, (ulong)nPos, (ulong)nHeads, (ulong)nKvHeads, (ulong)headDim,
                    (ulong)kHeadStride, (ulong)vHeadStride, scale, po, t));
            }
        }

        // ---- gated delta-rule step --------------------------------------------

        /// <summary>One token of a gated delta-rule layer. Updated in place: qkv
        /// (OVERWRITTEN with the convolved, activated channels), convState and
        /// state; written: output. convDim = 2 kHeads keyDim + vHeads valueDim;
        /// convState and convWeight: convDim x kernel; convBias: convDim or
        /// empty (no bias); gate, output: vHeads x valueDim; dt, betaLogit,
        /// aLog, dtBias: vHeads; state: vHeads x keyDim x valueDim; normWeight:
        /// valueDim.</summary>
        public static void DeltaStep(Span<float> qkv, Span<float> convState,
            ReadOnlySpan<float> convWeight, ReadOnlySpan<float> convBias, int convDim, int kernel,
            ReadOnlySpan<float> gate, ReadOnlySpan<float> dt, ReadOnlySpan<float> betaLogit,
            ReadOnlySpan<float> aLog, ReadOnlySpan<float> dtBias, Span<float> state, int kHeads,
            int vHeads, int keyDim, int valueDim, ReadOnlySpan<float> normWeight, float eps,
            Span<float> output, int threads = 0)
        {
            Check.Positive(convDim, nameof(convDim));
            Check.Positive(kernel, nameof(kernel));
            Check.Positive(kHeads, nameof(kHeads));
            Check.Positive(vHeads, nameof(vHeads));
            Check.Positive(keyDim, nameof(keyDim));
            Check.Positive(valueDim, nameof(valueDim));
            long heads = (long)vHeads * valueDim;
            Check.Length(qkv.Length, convDim, nameof(qkv), "convDim");
            Check.Length(convState.Length, (long)convDim * kernel, nameof(convState),
                "convDim x kernel");
            Check.Length(convWeight.Length, (long)convDim * kernel, nameof(convWeight),
                "convDim x kernel");
            if (convBias.Length != 0)
                Check.Length(convBias.Length, convDim, nameof(convBias), "convDim (or empty)");
            Check.Length(gate.Length, heads, nameof(gate), "vHeads x valueDim");
            Check.Length(dt.Length, vHeads, nameof(dt), "vHeads");
            Check.Length(betaLogit.Length, vHeads, nameof(betaLogit), "vHeads");
            Check.Length(aLog.Length, vHeads, nameof(aLog), "vHeads");
            Check.Length(dtBias.Length, vHeads, nameof(dtBias), "vHeads");
            Check.Length(state.Length, heads * keyDim, nameof(state), "vHeads x keyDim x valueDim");
            Check.Length(normWeight.Length, valueDim, nameof(normWeight), "valueDim");
            Check.Length(output.Length, heads, nameof(output), "vHeads x valueDim");
            ulong t = Check.Threads(threads);
            fixed (float* pqkv = &MemoryMarshal.GetReference(qkv))
            fixed (float* pcs = &MemoryMarshal.GetReference(convState))
            fixed (float* pcw = &MemoryMarshal.GetReference(convWeight))
            fixed (float* pcb = &MemoryMarshal.GetReference(convBias))
            fixed (float* pg = &MemoryMarshal.GetReference(gate))
            fixed (float* pdt = &MemoryMarshal.GetReference(dt))
            fixed (float* pbl = &MemoryMarshal.GetReference(betaLogit))
            fixed (float* pal = &MemoryMarshal.GetReference(aLog))
            fixed (float* pdb = &MemoryMarshal.GetReference(dtBias))
            fixed (float* pst = &MemoryMarshal.GetReference(state))
            fixed (float* pnw = &MemoryMarshal.GetReference(normWeight))
            fixed (float* po = &MemoryMarshal.GetReference(output))
            {
                Check.Aligned(pqkv, 4, nameof(qkv));
                Check.Aligned(pcs, 4, nameof(convState));
                Check.Aligned(pcw, 4, nameof(convWeight));
                if (convBias.Length != 0) Check.Aligned(pcb, 4, nameof(convBias));
                Check.Aligned(pg, 4, nameof(gate));
                Check.Aligned(pdt, 4, nameof(dt));
                Check.Aligned(pbl, 4, nameof(betaLogit));
                Check.Aligned(pal, 4, nameof(aLog));
                Check.Aligned(pdb, 4, nameof(dtBias));
                Check.Aligned(pst, 4, nameof(state));
                Check.Aligned(pnw, 4, nameof(normWeight));
                Check.Aligned(po, 4, nameof(output));
                long outBytes = output.Length * 4L;
                Check.Apart(po, outBytes, pqkv, qkv.Length * 4L, nameof(output), nameof(qkv));
                Check.Apart(po, outBytes, pst, state.Length * 4L, nameof(output), nameof(state));
                Check.Apart(po, outBytes, pcs, convState.Length * 4L, nameof(output),
                    nameof(convState));
                Check.Apart(po, outBytes, pg, gate.Length * 4L, nameof(output), nameof(gate));
                QelException.Check("qel_delta_step", Exports.qel_delta_step(pqkv, pcs, pcw,
                    convBias.Length != 0 ? pcb : null, (ulong)convDim, (ulong)kernel, pg, pdt, pbl,
                    pal, pdb, pst, (ulong)kHeads, (ulong)vHeads, (ulong)keyDim, (ulong)valueDim,
                    pnw, eps, po, t));
            }
        }

        // ---- token sampling ---------------------------------------------------

        /// <summary>One token per row of logits (rows x vocab) into outTokens.
        /// temperature &lt;= 0 is greedy; topK is read as unsigned 32 bits (0,
        /// or any value not below vocab, keeps all); topP &gt;= 1 keeps all.
        /// The draw of row r depends only on the row, seeds[r] and the
        /// parameters. No alignment is needed.</summary>
        public static void SamplePick(ReadOnlySpan<float> logits, int rows, int vocab,
            ReadOnlySpan<ulong> seeds, float temperature, int topK, float topP,
            Span<int> outTokens, int threads = 0)
        {
            Check.Positive(rows, nameof(rows));
            Check.Positive(vocab, nameof(vocab));
            Check.Length(logits.Length, (long)rows * vocab, nameof(logits), "rows x vocab");
            Check.Length(seeds.Length, rows, nameof(seeds), "rows");
            Check.Length(outTokens.Length, rows, nameof(outTokens), "rows");
            ulong t = Check.Threads(threads);
            fixed (float* pl = &MemoryMarshal.GetReference(logits))
            fixed (ulong* ps = &MemoryMarshal.GetReference(seeds))
            fixed (int* po = &MemoryMarshal.GetReference(outTokens))
            {
                Check.Apart(po, rows * 4L, pl, logits.Length * 4L, nameof(outTokens),
                    nameof(logits));
                Check.Apart(po, rows * 4L, ps, rows * 8L, nameof(outTokens), nameof(seeds));
                QelException.Check("qel_sample_pick", Exports.qel_sample_pick(pl, (ulong)rows,
                    (ulong)vocab, ps, temperature, topK, topP, po, t));
            }
        }

        /// <summary>The token of one row of logits.</summary>
        public static int SamplePick(ReadOnlySpan<float> logits, ulong seed, float temperature,
            int topK = 0, float topP = 1f)
        {
            if (logits.Length == 0)
                throw new ArgumentException("logits: must not be empty", nameof(logits));
            int token = 0;
            SamplePick(logits, 1, logits.Length, new ReadOnlySpan<ulong>(&seed, 1), temperature,
                topK, topP, new Span<int>(&token, 1), 1);
            return token;
        }

        // ---- shared checks ----------------------------------------------------

        private static void Shape(int rows, int cols, int batch)
        {
            Check.Positive(rows, nameof(rows));
            Check.Positive(cols, nameof(cols));
            Check.Positive(batch, nameof(batch));
        }

        private static void Vectors(ReadOnlySpan<float> x, Span<float> y, int rows, int cols,
            int batch)
        {
            Check.Length(x.Length, (long)batch * cols, nameof(x), "batch x cols");
            Check.Length(y.Length, (long)batch * rows, nameof(y), "batch x rows");
        }

        // x and y aligned; y apart from x and from the weights.
        private static void Pointers(float* x, int xLength, float* y, int yLength, void* weights,
            long weightBytes, string weightsName)
        {
            Check.Aligned(x, 4, "x");
            Check.Aligned(y, 4, "y");
            Check.Apart(y, yLength * 4L, x, xLength * 4L, "y", "x");
            Check.Apart(y, yLength * 4L, weights, weightBytes, "y", weightsName);
        }

        private static void Attention(ReadOnlySpan<float> q, int kLength, int vLength, int nPos,
            int nHeads, int nKvHeads, int headDim, int kHeadStride, int vHeadStride,
            Span<float> output)
        {
            Check.Positive(nPos, nameof(nPos));
            Check.Positive(nHeads, nameof(nHeads));
            Check.Positive(nKvHeads, nameof(nKvHeads));
            Check.Positive(headDim, nameof(headDim));
            if (kHeadStride < 0)
                throw new ArgumentOutOfRangeException(nameof(kHeadStride), kHeadStride,
                    "kHeadStride must not be negative");
            if (vHeadStride < 0)
                throw new ArgumentOutOfRangeException(nameof(vHeadStride), vHeadStride,
                    "vHeadStride must not be negative");
            Check.Length(q.Length, (long)nHeads * headDim, nameof(q), "nHeads x headDim");
            Check.Length(output.Length, (long)nHeads * headDim, nameof(output),
                "nHeads x headDim");
            // The last head's positions must lie inside the cache.
            long positions = (long)nPos * headDim;
            Check.AtLeast(kLength, (nKvHeads - 1L) * kHeadStride + positions, "kCache",
                "(nKvHeads - 1) x kHeadStride + nPos x headDim");
            Check.AtLeast(vLength, (nKvHeads - 1L) * vHeadStride + positions, "vCache",
                "(nKvHeads - 1) x vHeadStride + nPos x headDim");
        }

        private static void AttentionPointers(float* q, int qLength, void* k, long kBytes,
            void* v, long vBytes, int cacheAlignment, float* output, int outputLength)
        {
            Check.Aligned(q, 4, "q");
            Check.Aligned(k, cacheAlignment, "kCache");
            Check.Aligned(v, cacheAlignment, "vCache");
            Check.Aligned(output, 4, "output");
            long outBytes = outputLength * 4L;
            Check.Apart(output, outBytes, q, qLength * 4L, "output", "q");
            Check.Apart(output, outBytes, k, kBytes, "output", "kCache");
            Check.Apart(output, outBytes, v, vBytes, "output", "vCache");
        }

        private static void NotNull(object array, string name)
        {
            if (array == null) throw new ArgumentNullException(name);
        }

        private static float[] Output(int rows, int batch)
        {
            Check.Positive(rows, nameof(rows));
            Check.Positive(batch, nameof(batch));
            long n = (long)rows * batch;
            if (n > int.MaxValue)
                throw new ArgumentException("batch x rows = " + n + " exceeds an array",
                    nameof(batch));
            return new float[n];
        }
    }
}
