// Plain references for the binding tests, written from the library's
// documented arithmetic.
//
// The products are exact: column k goes into lane k mod 16 by a float fused
// multiply-add in increasing k, and the 16 lanes are summed by the fixed
// pairwise tree. Fma32 computes the fused multiply-add exactly without
// hardware help: the product of two floats is exact in double; the double
// sum is rounded to odd (its exact error, found by TwoSum, decides the last
// bit), and a value rounded to odd at 53 bits rounds to float exactly as the
// exact sum would.
//
// Attention and the delta step are computed in double and compared within a
// stated tolerance; the sampler's draw is recomputed in double.
using System;

namespace QelNative.Tests
{
    internal static class Reference
    {
        public static float Fma32(float a, float b, float c)
        {
            double p = (double)a * b;  // exact
            double s = p + c;
            double t = s - p;
            double err = (p - (s - t)) + (c - t);  // s + err == p + c exactly
            long bits = BitConverter.DoubleToInt64Bits(s);
            if (err != 0 && (bits & 1) == 0) bits += (err > 0) == (s > 0) ? 1 : -1;
            return (float)BitConverter.Int64BitsToDouble(bits);
        }

        public static float Tree16(float[] l)
        {
            float a = (float)((float)((float)(l[0] + l[1]) + (float)(l[2] + l[3])) +
                              (float)((float)(l[4] + l[5]) + (float)(l[6] + l[7])));
            float b = (float)((float)((float)(l[8] + l[9]) + (float)(l[10] + l[11])) +
                              (float)((float)(l[12] + l[13]) + (float)(l[14] + l[15])));
            return (float)(a + b);
        }

        // y[b * rows + n] = sum_k w[n * cols + k] x[b * cols + k], in the
        // library's order.
        public static float[] Product(float[] w, int rows, int cols, float[] x, int batch)
        {
            var y = new float[batch * rows];
            var lanes = new float[16];
            for (int b = 0; b < batch; ++b)
                for (int n = 0; n < rows; ++n)
                {
                    Array.Clear(lanes, 0, 16);
                    for (int k = 0; k < cols; ++k)
                        lanes[k % 16] = Fma32(w[n * cols + k], x[b * cols + k], lanes[k % 16]);
                    y[b * rows + n] = Tree16(lanes);
                }
            return y;
        }

        public static float[] Widen(ushort[] bf16)
        {
            var f = new float[bf16.Length];
            for (int i = 0; i < f.Length; ++i) f[i] = BitConverter.Int32BitsToSingle(bf16[i] << 16);
            return f;
        }

        // ---- data -----------------------------------------------------------

        public sealed class Rng
        {
            private readonly Random random;
            public Rng(int seed) { random = new Random(seed); }

            public float Normal()
            {
                double u = 1.0 - random.NextDouble(), v = random.NextDouble();
                return (float)(Math.Sqrt(-2 * Math.Log(u)) * Math.Cos(2 * Math.PI * v));
            }

            public float[] Floats(int n, float scale = 1f)
            {
                var f = new float[n];
                for (int i = 0; i < n; ++i) f[i] = Normal() * scale;
                return f;
            }

            public ushort[] Bf16(int n, float scale = 1f)
            {
                var w = new ushort[n];
                for (int i = 0; i < n; ++i)
                    w[i] = (ushort)(BitConverter.SingleToInt32Bits(Normal() * scale) >> 16);
                return w;
            }

            public byte[] Bytes(int n, int low = 0, int high = 256)
            {
                var b = new byte[n];
                for (int i = 0; i < n; ++i) b[i] = (byte)random.Next(low, high);
                return b;
            }

            public ulong U64()
            {
                var b = new byte[8];
                random.NextBytes(b);
                return BitConverter.ToUInt64(b, 0);
            }
        }

        // ---- MXFP4 ----------------------------------------------------------

        private static readonly float[] E2M1 =
            { 0f, 0.5f, 1f, 1.5f, 2f, 3f, 4f, 6f, -0f, -0.5f, -1f, -1.5f, -2f, -3f, -4f, -6f };

        public static float E8M0(byte e)
        {
            return BitConverter.Int32BitsToSingle(e == 0 ? 0x00400000 : e << 23);
        }

        // Native layout: byte i of a row holds elements 2i (low nibble) and
        // 2i + 1 (high nibble).
        public static float[] Mxfp4Native(byte[] codes, byte[] scales, int rows, int cols)
        {
            var w = new float[rows * cols];
            for (int p = 0; p < w.Length; ++p)
            {
                int code = (codes[p / 2] >> (p % 2 * 4)) & 15;
                w[p] = E2M1[code] * E8M0(scales[p / 32]);
            }
            return w;
        }

        // The same codes and scales as ggml blocks: scale byte, then byte 1 + j
        // holding element j (low nibble) and element j + 16 (high nibble).
        public static byte[] NativeToGgml(byte[] codes, byte[] scales)
        {
            int blocks = scales.Length;
            var g = new byte[blocks * 17];
            for (int b = 0; b < blocks; ++b)
            {
                g[b * 17] = scales[b];
                for (int j = 0; j < 16; ++j)
                {
                    int lo = Nibble(codes, b * 32 + j), hi = Nibble(codes, b * 32 + j + 16);
                    g[b * 17 + 1 + j] = (byte)(lo | (hi << 4));
                }
            }
            return g;
        }

        private static int Nibble(byte[] codes, int element)
        {
            return (codes[element / 2] >> (element % 2 * 4)) & 15;
        }

        // ---- P12 ------------------------------------------------------------

        public sealed class P12
        {
            public byte[] Low, Codes, Table, ExcHigh;
            public int[] ExcPos;
        }

        // The `used` most common high bytes fill the table; every other weight
        // is an exception.
        public static P12 PackP12(ushort[] w, int used)
        {
            var counts = new int[256];
            foreach (var v in w) counts[v >> 8]++;
            var order = new int[256];
            for (int i = 0; i < 256; ++i) order[i] = i;
            Array.Sort(order, (a, b) => counts[b] != counts[a] ? counts[b] - counts[a] : a - b);
            var table = new byte[16];
            var code = new int[256];
            for (int i = 0; i < 256; ++i) code[i] = -1;
            for (int c = 0; c < 16; ++c)
            {
                table[c] = (byte)(c < used ? order[c] : order[255 - (c - used)]);
                if (c < used) code[table[c]] = c;
            }
            var p12 = new P12 { Low = new byte[w.Length], Codes = new byte[(w.Length + 1) / 2],
                Table = table };
            var pos = new System.Collections.Generic.List<int>();
            var high = new System.Collections.Generic.List<byte>();
            for (int p = 0; p < w.Length; ++p)
            {
                p12.Low[p] = (byte)w[p];
                int c = code[w[p] >> 8];
                if (c < 0)
                {
                    pos.Add(p);
                    high.Add((byte)(w[p] >> 8));
                    c = 0;
                }
                p12.Codes[p / 2] |= (byte)(c << (p % 2 * 4));
            }
            p12.ExcPos = pos.ToArray();
            p12.ExcHigh = high.ToArray();
            return p12;
        }

        // ---- attention ------------------------------------------------------

        public static double[] Attention(float[] q, int nHeads, int headDim, Func<int, double> k,
            Func<int, double> v, int nKvHeads, int nPos, int kStride, int vStride, float scale)
        {
            int group = nHeads / nKvHeads;
            var o = new double[nHeads * headDim];
            var s = new double[nPos];
            for (int h = 0; h < nHeads; ++h)
            {
                int g = h / group;
                double max = double.NegativeInfinity, sum = 0;
                for (int p = 0; p < nPos; ++p)
                {
                    double d = 0;
                    for (int i = 0; i < headDim; ++i)
                        d += (double)q[h * headDim + i] * k(g * kStride + p * headDim + i);
                    s[p] = d * scale;
                    max = Math.Max(max, s[p]);
                }
                for (int p = 0; p < nPos; ++p) sum += s[p] = Math.Exp(s[p] - max);
                for (int p = 0; p < nPos; ++p)
                    for (int i = 0; i < headDim; ++i)
                        o[h * headDim + i] += s[p] / sum * v(g * vStride + p * headDim + i);
            }
            return o;
        }

        // ---- delta-rule step ------------------------------------------------

        public sealed class DeltaLayer
        {
            public int KHeads, VHeads, KeyDim, ValueDim, Kernel, ConvDim;
            public float[] Qkv, ConvState, ConvWeight, ConvBias, Gate, Dt, BetaLogit, ALog, DtBias,
                State, NormWeight, Out;
            public float Eps = 1e-6f;
        }

        public static DeltaLayer RandomDeltaLayer(Rng rng, int kHeads, int vHeads, int keyDim,
            int valueDim, int kernel)
        {
            int convDim = 2 * kHeads * keyDim + vHeads * valueDim;
            var l = new DeltaLayer { KHeads = kHeads, VHeads = vHeads, KeyDim = keyDim,
                ValueDim = valueDim, Kernel = kernel, ConvDim = convDim };
            l.Qkv = rng.Floats(convDim);
            l.ConvState = rng.Floats(convDim * kernel);
            l.ConvWeight = rng.Floats(convDim * kernel, 0.5f);
            l.ConvBias = rng.Floats(convDim, 0.1f);
            l.Gate = rng.Floats(vHeads * valueDim);
            l.Dt = rng.Floats(vHeads, 0.5f);
            l.BetaLogit = rng.Floats(vHeads);
            l.ALog = rng.Floats(vHeads, 0.3f);
            l.DtBias = rng.Floats(vHeads, 0.1f);
            l.State = rng.Floats(vHeads * keyDim * valueDim, 0.2f);
            l.NormWeight = rng.Floats(valueDim, 0.1f);
            for (int i = 0; i < valueDim; ++i) l.NormWeight[i] += 1f;
            l.Out = new float[vHeads * valueDim];
            return l;
        }

        private static double Silu(double y) { return y / (1 + Math.Exp(-y)); }

        // The step in double: (qkv, window, state, out) as the layer leaves
        // them.
        public static double[][] DeltaStep(DeltaLayer l)
        {
            int kd = l.KHeads * l.KeyDim, group = l.VHeads / l.KHeads;
            var qkv = new double[l.ConvDim];
            var window = new double[l.ConvDim * l.Kernel];
            for (int c = 0; c < l.ConvDim; ++c)
            {
                double y = l.ConvBias[c];
                for (int j = 0; j < l.Kernel; ++j)
                {
                    double w = j + 1 < l.Kernel ? l.ConvState[c * l.Kernel + j + 1] : l.Qkv[c];
                    window[c * l.Kernel + j] = w;
                    y += l.ConvWeight[c * l.Kernel + j] * w;
                }
                qkv[c] = Silu(y);
            }
            var state = new double[l.State.Length];
            for (int i = 0; i < state.Length; ++i) state[i] = l.State[i];
            var output = new double[l.VHeads * l.ValueDim];
            for (int h = 0; h < l.VHeads; ++h)
            {
                int i = h / group;
                var qn = Normalise(qkv, i * l.KeyDim, l.KeyDim, 1 / Math.Sqrt(l.KeyDim));
                var kn = Normalise(qkv, kd + i * l.KeyDim, l.KeyDim, 1);
                double beta = 1 / (1 + Math.Exp(-l.BetaLogit[h]));
                double s = (double)l.Dt[h] + l.DtBias[h];
                double softplus = s > 20 ? s : Math.Log(1 + Math.Exp(s));
                double decay = Math.Exp(-Math.Exp(l.ALog[h]) * softplus);
                int S = h * l.KeyDim * l.ValueDim;
                var o = new double[l.ValueDim];
                for (int c = 0; c < l.ValueDim; ++c)
                {
                    double r = 0;
                    for (int j = 0; j < l.KeyDim; ++j) r += state[S + j * l.ValueDim + c] * decay * kn[j];
                    double delta = (qkv[2 * kd + h * l.ValueDim + c] - r) * beta;
                    for (int j = 0; j < l.KeyDim; ++j)
                    {
                        int e = S + j * l.ValueDim + c;
                        state[e] = delta * kn[j] + state[e] * decay;
                        o[c] += state[e] * qn[j];
                    }
                }
                double m = 0;
                foreach (var v in o) m += v * v;
                double inv = 1 / Math.Sqrt(m / l.ValueDim + l.Eps);
                for (int c = 0; c < l.ValueDim; ++c)
                    output[h * l.ValueDim + c] = o[c] * inv * l.NormWeight[c] *
                                                 Silu(l.Gate[h * l.ValueDim + c]);
            }
            return new[] { qkv, window, state, output };
        }

        private static double[] Normalise(double[] v, int start, int n, double scale)
        {
            double ss = 1e-6;
            for (int i = 0; i < n; ++i) ss += v[start + i] * v[start + i];
            var r = new double[n];
            for (int i = 0; i < n; ++i) r[i] = v[start + i] / Math.Sqrt(ss) * scale;
            return r;
        }

        // ---- sampling -------------------------------------------------------

        // ln(-ln(U)) of the library's hash of (seed, index).
        public static double Gumbel(ulong seed, ulong i)
        {
            unchecked
            {
                ulong z = seed ^ (i * 0x9E3779B97F4A7C15UL);
                z = (z ^ (z >> 32)) * 0xBF58476D1CE4E5B9UL;
                z = (z ^ (z >> 29)) * 0x94D049BB133111EBUL;
                double u = ((z >> 41) + 0.5) * Math.Pow(2, -23);
                return Math.Log(-Math.Log(u));
            }
        }

        // The token of a temperature and top-k draw (no nucleus cut), and by
        // how much its noisy value leads the runner-up.
        public static int Draw(float[] logits, int start, int vocab, ulong seed, float temperature,
            int topK, out double margin)
        {
            float inv = 1f / temperature;
            var v = new float[vocab];
            float m = float.NegativeInfinity;
            for (int i = 0; i < vocab; ++i)
            {
                v[i] = (float)(logits[start + i] * inv);
                m = Math.Max(m, v[i]);
            }
            float threshold = float.NegativeInfinity;
            if (topK > 0 && topK < vocab)
            {
                var sorted = (float[])v.Clone();
                Array.Sort(sorted);
                threshold = sorted[vocab - topK];
            }
            int best = -1;
            double first = double.NegativeInfinity, second = double.NegativeInfinity;
            for (int i = 0; i < vocab; ++i)
            {
                if ((float)(v[i] - m) < -21f || v[i] < threshold) continue;
                double y = v[i] - Gumbel(seed, (ulong)i);
                if (y > first)
                {
                    second = first;
                    first = y;
                    best = i;
                }
                else if (y > second)
                {
                    second = y;
                }
            }
            margin = first - second;
            return best;
        }
    }
}
