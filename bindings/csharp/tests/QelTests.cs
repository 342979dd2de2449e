// Tests of the C# binding against the shipped library, through its public
// surface only. Ends with "N passed, M failed"; exits 1 on any failure.
//
// Attention and the delta step are held against double computations: within
// 1e-5 of the largest magnitude of the compared array plus 1e-4 relative.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace QelNative.Tests
{
    internal static unsafe class QelTests
    {
        private static int passed, failed;

        private static int Main()
        {
            Case("reference fma rounds once", ReferenceFmaRoundsOnce);
            Case("bf16 rows bit for bit", Bf16Rows);
            Case("MXFP4 rows in both layouts bit for bit", Mxfp4Rows);
            Case("P12 rows bit for bit", P12Rows);
            Case("groups equal single products", Groups);
            Case("attention over strided caches", Attention);
            Case("delta step updates the caller's buffers", DeltaStep);
            Case("sampler greedy and cut to the maximum", SamplerGreedy);
            Case("sampler draw matches the seeded Gumbel pick", SamplerDraw);
            Case("file read round trip on a non-ASCII path", FileRoundTrip);
            Case("file statuses come back with their code", FileStatuses);
            Case("a handle is closed exactly once", HandleClosedOnce);
            Case("a read in flight keeps the handle open", ReadInFlightKeepsHandle);
            Case("a forgotten file is closed by the finaliser", FinaliserCloses);
            Case("bad arguments refused before the call", BadArguments);
            Case("library statuses raise with their code", LibraryStatuses);
            Case("the library reads the caller's weights in place", NoCopy);
            Case("Parallel.For calls equal single calls", ParallelCalls);
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }

        private static void Case(string name, Action body)
        {
            try
            {
                body();
                ++passed;
                Console.WriteLine("ok   " + name);
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("FAIL " + name + ": " + e);
            }
        }

        // ---- helpers ----------------------------------------------------------

        private static void Expect(bool ok, string what)
        {
            if (!ok) throw new Exception("expected: " + what);
        }

        private static void SameBits(float[] got, float[] want, string what)
        {
            Expect(got.Length == want.Length, what + ": length " + got.Length + " vs " + want.Length);
            for (int i = 0; i < got.Length; ++i)
                if (BitConverter.SingleToInt32Bits(got[i]) != BitConverter.SingleToInt32Bits(want[i]))
                    throw new Exception(what + ": index " + i + ": " + got[i].ToString("R") +
                                        " != " + want[i].ToString("R"));
        }

        private static void Close(float[] got, double[] want, string what)
        {
            double max = 0;
            foreach (var w in want) max = Math.Max(max, Math.Abs(w));
            for (int i = 0; i < got.Length; ++i)
                if (!(Math.Abs(got[i] - want[i]) <= 1e-5 * max + 1e-4 * Math.Abs(want[i])))
                    throw new Exception(what + ": index " + i + ": " + got[i] + " vs " + want[i]);
        }

        private static T Throws<T>(Action call, string what) where T : Exception
        {
            try
            {
                call();
            }
            catch (T e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new Exception(what + ": threw " + e.GetType().Name + " (" + e.Message +
                                    "), not " + typeof(T).Name);
            }
            throw new Exception(what + ": threw nothing, not " + typeof(T).Name);
        }

        private static float[] Nans(int n)
        {
            var f = new float[n];
            for (int i = 0; i < n; ++i) f[i] = float.NaN;
            return f;
        }

        // ---- products -----------------------------------------------------------

        private static void ReferenceFmaRoundsOnce()
        {
            // a * b + c lies just below a float halfway point; rounding the
            // double sum first would land on the point and round up.
            float a = (float)(Math.Pow(2, -8) * (1 + Math.Pow(2, -23)));
            float b = (float)(Math.Pow(2, -8) * (1 - Math.Pow(2, -23)));
            float c = (float)(256 + Math.Pow(2, -15));
            Expect(Reference.Fma32(a, b, c) == c, "fma(a, b, c) == c");
            Expect(Reference.Fma32(-a, b, -c) == -c, "fma(-a, b, -c) == -c");
        }

        // rows, cols, batch: a 4-row tile and single rows, a 512-column block
        // and a tail, vector groups of 8 and 1.
        private static readonly int[][] Shapes = { new[] { 6, 600, 9 }, new[] { 5, 17, 1 },
            new[] { 13, 1024, 3 } };

        private static void Bf16Rows()
        {
            var rng = new Reference.Rng(1);
            foreach (var s in Shapes)
            {
                int rows = s[0], cols = s[1], batch = s[2];
                var w = rng.Bf16(rows * cols);
                var x = rng.Floats(batch * cols);
                var want = Reference.Product(Reference.Widen(w), rows, cols, x, batch);
                foreach (int threads in new[] { 0, 1, 3 })
                {
                    var y = Nans(batch * rows);
                    Qel.GemvBf16Rows(w, rows, cols, x, batch, y, threads);
                    SameBits(y, want, "bf16 " + rows + "x" + cols + " threads " + threads);
                }
                SameBits(Qel.GemvBf16Rows(w, rows, cols, x, batch), want, "array overload");
            }
        }

        private static void Mxfp4Rows()
        {
            var rng = new Reference.Rng(2);
            foreach (var s in new[] { new[] { 6, 544, 9 }, new[] { 1, 32, 1 } })
            {
                int rows = s[0], cols = s[1], batch = s[2];
                var codes = rng.Bytes(rows * cols / 2);
                var scales = rng.Bytes(rows * cols / 32, 118, 130);
                var x = rng.Floats(batch * cols);
                var want = Reference.Product(Reference.Mxfp4Native(codes, scales, rows, cols), rows,
                    cols, x, batch);
                SameBits(Qel.GemvMxfp4Rows(codes, scales, rows, cols, x, batch, 2), want, "native");
                var y = Nans(batch * rows);
                Qel.GemvMxfp4GgmlRows(Reference.NativeToGgml(codes, scales), rows, cols, x, batch,
                    y, 0);
                SameBits(y, want, "ggml");
            }
        }

        private static void P12Rows()
        {
            var rng = new Reference.Rng(3);
            // An odd cols, whose rows start on a high nibble; a 1-column panel
            // tail; a matrix whose high bytes all fit the table.
            foreach (var s in new[] { new[] { 6, 513, 16 }, new[] { 5, 3, 2 }, new[] { 4, 96, 0 } })
            {
                int rows = s[0], cols = s[1], used = s[2];
                ushort[] w;
                if (used == 0)
                {
                    ushort[] few = { 0x3F80, 0xBF80, 0x4000, 0x3F00 };
                    var pick = rng.Bytes(rows * cols, 0, 4);
                    w = new ushort[rows * cols];
                    for (int i = 0; i < w.Length; ++i) w[i] = few[pick[i]];
                    used = 16;
                }
                else
                {
                    w = rng.Bf16(rows * cols);
                    for (int i = 0; i < w.Length; i += 7) w[i] ^= 0x3000;  // rare high bytes
                }
                var p = Reference.PackP12(w, used);
                var x = rng.Floats(2 * cols);
                var want = Reference.Product(Reference.Widen(w), rows, cols, x, 2);
                var y = Nans(2 * rows);
                Qel.GemvP12Rows(p.Low, p.Codes, p.Table, p.ExcPos, p.ExcHigh, rows, cols, x, 2, y, 2);
                SameBits(y, want, "p12 " + rows + "x" + cols + " with " + p.ExcPos.Length +
                                  " exceptions");
                if (p.ExcPos.Length == 0)
                    SameBits(Qel.GemvP12Rows(p.Low, p.Codes, p.Table, null, null, rows, cols, x, 2),
                        want, "p12 without exception arrays");
            }
        }

        private static void Groups()
        {
            var rng = new Reference.Rng(4);
            int[][] shapes = { new[] { 3, 64, 2 }, new[] { 5, 96, 1 }, new[] { 100, 32, 3 } };
            var bf16 = new Bf16Product[shapes.Length];
            var wants = new float[shapes.Length][];
            // The inputs of all products live in one array, each a slice.
            var xs = rng.Floats(2 * 64 + 96 + 3 * 32 + 5);
            int at = 5;
            for (int j = 0; j < shapes.Length; ++j)
            {
                int rows = shapes[j][0], cols = shapes[j][1], batch = shapes[j][2];
                var w = rng.Bf16(rows * cols);
                var x = new ReadOnlyMemory<float>(xs, at, batch * cols);
                wants[j] = Reference.Product(Reference.Widen(w), rows, cols, x.ToArray(), batch);
                bf16[j] = new Bf16Product(w, rows, cols, x, batch, Nans(batch * rows));
                at += batch * cols;
            }
            Qel.GemvBf16Group(bf16, 4);
            for (int j = 0; j < shapes.Length; ++j)
                SameBits(bf16[j].Y.ToArray(), wants[j], "bf16 group product " + j);

            var shared = rng.Floats(2 * 64);
            var native = new Mxfp4Product[3];
            var ggml = new Mxfp4GgmlProduct[3];
            for (int j = 0; j < 3; ++j)
            {
                int rows = new[] { 4, 1, 7 }[j];
                var codes = rng.Bytes(rows * 32);
                var scales = rng.Bytes(rows * 2, 118, 130);
                wants[j] = Reference.Product(Reference.Mxfp4Native(codes, scales, rows, 64), rows,
                    64, shared, 2);
                native[j] = new Mxfp4Product(codes, scales, rows, 64, shared, 2, Nans(2 * rows));
                ggml[j] = new Mxfp4GgmlProduct(Reference.NativeToGgml(codes, scales), rows, 64,
                    shared, 2, Nans(2 * rows));
            }
            Qel.GemvMxfp4Group(native, 1);
            Qel.GemvMxfp4GgmlGroup(ggml, 0);
            for (int j = 0; j < 3; ++j)
            {
                SameBits(native[j].Y.ToArray(), wants[j], "MXFP4 group product " + j);
                SameBits(ggml[j].Y.ToArray(), wants[j], "ggml group product " + j);
            }
        }

        // ---- attention, delta step, sampler -------------------------------------

        private static void Attention()
        {
            var rng = new Reference.Rng(5);
            // 4 query heads on 2 cache heads of 300 positions, 200 in use.
            const int nHeads = 4, nKv = 2, dim = 40, maxPos = 300, nPos = 200;
            int stride = maxPos * dim;
            var q = rng.Floats(nHeads * dim);
            var k = rng.Floats(nKv * stride);
            var v = rng.Floats(nKv * stride);
            var kb = rng.Bf16(nKv * stride);
            var vb = rng.Bf16(nKv * nPos * dim);  // dense beside strided
            float scale = 1 / (float)Math.Sqrt(dim);
            var want = Reference.Attention(q, nHeads, dim, i => k[i], i => v[i], nKv, nPos, stride,
                stride, scale);
            var wantB = Reference.Attention(q, nHeads, dim,
                i => BitConverter.Int32BitsToSingle(kb[i] << 16),
                i => BitConverter.Int32BitsToSingle(vb[i] << 16), nKv, nPos, stride, nPos * dim,
                scale);
            foreach (int threads in new[] { 1, 0, 4 })
            {
                var o = new float[nHeads * dim];
                Qel.AttnDecodeF32(q, k, v, nPos, nHeads, nKv, dim, stride, stride, scale, o, threads);
                Close(o, want, "f32 threads " + threads);
                Qel.AttnDecodeBf16(q, kb, vb, nPos, nHeads, nKv, dim, stride, nPos * dim, scale, o,
                    threads);
                Close(o, wantB, "bf16 threads " + threads);
            }
        }

        private static void DeltaStep()
        {
            var l = Reference.RandomDeltaLayer(new Reference.Rng(6), 2, 4, 24, 20, 4);
            var want = Reference.DeltaStep(l);
            var qkv = l.Qkv;
            Qel.DeltaStep(l.Qkv, l.ConvState, l.ConvWeight, l.ConvBias, l.ConvDim, l.Kernel,
                l.Gate, l.Dt, l.BetaLogit, l.ALog, l.DtBias, l.State, l.KHeads, l.VHeads, l.KeyDim,
                l.ValueDim, l.NormWeight, l.Eps, l.Out, 2);
            Expect(ReferenceEquals(qkv, l.Qkv), "qkv is the caller's array");
            for (int i = 0; i < l.ConvState.Length; ++i)
                Expect(l.ConvState[i] == (float)want[1][i], "window shifted exactly at " + i);
            Close(l.Qkv, want[0], "qkv (overwritten with the activated channels)");
            Close(l.State, want[2], "state");
            Close(l.Out, want[3], "out");
        }

        private static void SamplerGreedy()
        {
            var rng = new Reference.Rng(7);
            const int rows = 5, vocab = 500;
            var logits = rng.Floats(rows * vocab, 3f);
            logits[2 * vocab + 17] = float.NaN;  // never chosen
            logits[4 * vocab + 10] = logits[4 * vocab + 200] = 50f;  // the first of equal maxima
            var want = new int[rows];
            for (int r = 0; r < rows; ++r)
                for (int i = 1; i < vocab; ++i)
                    if (logits[r * vocab + i] > logits[r * vocab + want[r]]) want[r] = i;
            Expect(want[4] == 10, "test data");
            var seeds = new ulong[] { 1, 2, 3, 4, 5 };
            var tokens = new int[rows];
            Qel.SamplePick(logits, rows, vocab, seeds, 0f, 0, 1f, tokens, 0);
            for (int r = 0; r < rows; ++r) Expect(tokens[r] == want[r], "greedy row " + r);
            // top_k 1 and top_p 0 keep only the largest, whatever the seed.
            for (int r = 0; r < 2; ++r)
            {
                var row = new ReadOnlySpan<float>(logits, r * vocab, vocab);
                Expect(Qel.SamplePick(row, 99, 0.7f, 1) == want[r], "top_k 1, row " + r);
                Expect(Qel.SamplePick(row, 99, 1.5f, 0, 0f) == want[r], "top_p 0, row " + r);
            }
        }

        private static void SamplerDraw()
        {
            var rng = new Reference.Rng(8);
            const int rows = 32, vocab = 400;
            var logits = rng.Floats(rows * vocab, 2f);
            var seeds = new ulong[rows];
            for (int r = 0; r < rows; ++r) seeds[r] = rng.U64();
            var got = new int[rows];
            Qel.SamplePick(logits, rows, vocab, seeds, 0.8f, 40, 1f, got, 0);
            int checkedRows = 0;
            for (int r = 0; r < rows; ++r)
            {
                double margin;
                int token = Reference.Draw(logits, r * vocab, vocab, seeds[r], 0.8f, 40, out margin);
                if (margin > 1e-3)  // float noise cannot reorder these
                {
                    Expect(got[r] == token, "row " + r + ": " + got[r] + " vs " + token);
                    ++checkedRows;
                }
                Expect(Qel.SamplePick(new ReadOnlySpan<float>(logits, r * vocab, vocab), seeds[r],
                    0.8f, 40) == got[r], "row " + r + " alone");
            }
            Expect(checkedRows >= rows - 2, checkedRows + " rows checked");
            var again = new int[rows];
            Qel.SamplePick(logits, rows, vocab, seeds, 0.8f, 40, 1f, again, 1);
            for (int r = 0; r < rows; ++r) Expect(again[r] == got[r], "one thread, row " + r);
        }

        // ---- files --------------------------------------------------------------

        // Two-, three- and four-byte UTF-8 characters; the last is a surrogate
        // pair in UTF-16.
        private const string Name = "données_模型_\U0001F9EA.bin";

        private static string TempDir()
        {
            var dir = Path.Combine(Path.GetTempPath(), "qel-csharp-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(dir);
            return dir;
        }

        private static byte[] WriteData(string path, int seed)
        {
            var data = new Reference.Rng(seed).Bytes(3 * 4096 + 123);
            File.WriteAllBytes(path, data);
            return data;
        }

        private static void SameBytes(ReadOnlySpan<byte> got, byte[] data, int offset, string what)
        {
            for (int i = 0; i < got.Length; ++i)
                if (got[i] != data[offset + i]) throw new Exception(what + ": byte " + i);
        }

        private static void FileRoundTrip()
        {
            var dir = TempDir();
            try
            {
                var path = Path.Combine(dir, Name);
                var data = WriteData(path, 9);
                using (var f = QelFile.Open(path))
                {
                    Expect(f.Id >= 1 && !f.IsClosed, "open handle");
                    SameBytes(f.ReadAt(0, data.Length), data, 0, "whole file");
                    var part = new byte[1000];
                    f.ReadAt(4101, new Span<byte>(part), 4096, 3);
                    SameBytes(part, data, 4101, "range, 4096-byte pieces, 3 readers");
                    var floats = new float[10];
                    f.ReadAt(8, new Span<float>(floats));
                    SameBytes(MemoryMarshal.AsBytes(new Span<float>(floats)), data, 8, "into floats");
                    SameBytes(f.ReadAt((ulong)data.Length - 7, 7), data, data.Length - 7, "the tail");
                }
                var direct = new byte[5000];
                QelFile.ReadDirect(path, 100, direct);
                SameBytes(direct, data, 100, "read by path");
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        }

        private static void FileStatuses()
        {
            var dir = TempDir();
            try
            {
                var path = Path.Combine(dir, Name);
                var data = WriteData(path, 10);
                var e = Throws<QelException>(() => QelFile.Open(Path.Combine(dir, "missing.bin")),
                    "missing file");
                Expect(e.Code == -8 && e.Status == QelStatus.IoFailure &&
                       e.StatusName == "IoFailure" && e.Function == "qel_open", e.Message);
                // A lone surrogate cannot name a file on disk.
                e = Throws<QelException>(() => QelFile.Open(Path.Combine(dir, "bad\ud800.bin")),
                    "lone surrogate");
                Expect(e.Status == QelStatus.IoFailure, e.Message);
                using (var f = QelFile.Open(path))
                {
                    e = Throws<QelException>(() => f.ReadAt((ulong)data.Length - 7, 8), "past the end");
                    Expect(e.Code == -9 && e.StatusName == "PastEndOfFile", e.Message);
                }
                e = Throws<QelException>(() => QelFile.ReadDirect(path, 1, new byte[data.Length]),
                    "read by path past the end");
                Expect(e.Status == QelStatus.PastEndOfFile && e.Function == "qel_read_direct",
                    e.Message);
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        }

        private static void HandleClosedOnce()
        {
            var dir = TempDir();
            try
            {
                var path = Path.Combine(dir, Name);
                WriteData(path, 11);
                var f = QelFile.Open(path);
                ulong id = f.Id;
                f.Dispose();
                f.Dispose();
                f.Close();
                Expect(f.IsClosed, "closed");
                var e = Throws<ObjectDisposedException>(() => f.ReadAt(0, 10), "read after close");
                Expect(e.ObjectName == "file", e.Message);
                // The library has forgotten the handle: it was closed, once.
                Expect(Exports.qel_close(id) == (int)QelStatus.InvalidArgument, "closed in the library");
                using (var g = QelFile.Open(path)) Expect(g.Id > id, "handle numbers grow");
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        }

        private static void ReadInFlightKeepsHandle()
        {
            // A read holds a reference while it runs; Dispose from another
            // thread then leaves the close to the read's release.
            var dir = TempDir();
            try
            {
                var path = Path.Combine(dir, Name);
                var data = WriteData(path, 12);
                var f = QelFile.Open(path);
                bool added = false;
                f.DangerousAddRef(ref added);  // what ReadAt does around its call
                f.Dispose();
                var got = new byte[100];
                fixed (byte* p = got)
                    Expect(Exports.qel_read_at(f.Id, 0, 100, p, 0, 0) == 0, "still open in the library");
                SameBytes(got, data, 0, "read while held");
                f.DangerousRelease();
                Expect(Exports.qel_close(f.Id) == (int)QelStatus.InvalidArgument, "closed at release");
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        }

        private static void FinaliserCloses()
        {
            var dir = TempDir();
            try
            {
                var path = Path.Combine(dir, Name);
                WriteData(path, 13);
                ulong id = 0;
                // Opened on a thread that then ends, so no stack slot keeps it.
                var t = new Thread(() => { id = QelFile.Open(path).Id; });
                t.Start();
                t.Join();
                GC.Collect();
                GC.WaitForPendingFinalizers();
                GC.Collect();
                GC.WaitForPendingFinalizers();
                Expect(Exports.qel_close(id) == (int)QelStatus.InvalidArgument,
                    "the finaliser closed handle " + id);
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        }

        // ---- bad arguments ----------------------------------------------------

        private sealed class Refusal
        {
            public string Case, Param;
            public Action Call;
            public Type Error;
        }

        private static Refusal R<T>(string @case, string param, Action call) where T : Exception
        {
            return new Refusal { Case = @case, Param = param, Call = call, Error = typeof(T) };
        }

        private static void BadArguments()
        {
            var rng = new Reference.Rng(14);
            var w = rng.Bf16(8 * 64);
            var x = rng.Floats(2 * 64);
            var y = Nans(16);
            var codes = rng.Bytes(8 * 32);
            var scales = rng.Bytes(8 * 2, 118, 130);
            var blocks = Reference.NativeToGgml(codes, scales);
            var p12 = Reference.PackP12(w, 4);
            var q = rng.Floats(4 * 16);
            var k = rng.Floats(2 * 10 * 16);
            var logits = rng.Floats(3 * 20);
            var seeds = new ulong[3];
            var tokens = new int[3];
            var bytes = new byte[8 * 64 * 2 + 4];
            var l = Reference.RandomDeltaLayer(rng, 1, 2, 8, 8, 4);
            Action<float[], float[]> delta = (state, qkv) => Qel.DeltaStep(qkv, l.ConvState,
                l.ConvWeight, l.ConvBias, l.ConvDim, l.Kernel, l.Gate, l.Dt, l.BetaLogit, l.ALog,
                l.DtBias, state, l.KHeads, l.VHeads, l.KeyDim, l.ValueDim, l.NormWeight, l.Eps,
                l.Out);
            var cases = new List<Refusal>
            {
                R<ArgumentException>("weights length", "weights",
                    () => Qel.GemvBf16Rows(new ReadOnlySpan<ushort>(w, 0, 500), 8, 64, x, 2, y)),
                R<ArgumentException>("x length", "x",
                    () => Qel.GemvBf16Rows(w, 8, 64, new ReadOnlySpan<float>(x, 1, 127), 2, y)),
                R<ArgumentException>("y length", "y",
                    () => Qel.GemvBf16Rows(w, 8, 64, x, 2, new Span<float>(y, 0, 15))),
                R<ArgumentOutOfRangeException>("rows 0", "rows",
                    () => Qel.GemvBf16Rows(w, 0, 64, x, 2, y)),
                R<ArgumentOutOfRangeException>("batch negative", "batch",
                    () => Qel.GemvBf16Rows(w, 8, 64, x, -2)),
                R<ArgumentOutOfRangeException>("threads negative", "threads",
                    () => Qel.GemvBf16Rows(w, 8, 64, x, 2, y, -1)),
                R<ArgumentNullException>("weights null", "weights",
                    () => Qel.GemvBf16Rows(null, 8, 64, x)),
                R<ArgumentException>("x misaligned", "x",
                    () => Qel.GemvBf16Rows(w, 8, 64,
                        MemoryMarshal.Cast<byte, float>(new Span<byte>(bytes, 1, 512)), 2, y)),
                R<ArgumentException>("weights misaligned", "weights",
                    () => Qel.GemvBf16Rows(MemoryMarshal.Cast<byte, ushort>(
                        new Span<byte>(bytes, 1, 8 * 64 * 2)), 8, 64, x, 2, y)),
                R<ArgumentException>("y overlaps x", "y",
                    () => Qel.GemvBf16Rows(new ReadOnlySpan<ushort>(w, 0, 64), 1, 64,
                        new ReadOnlySpan<float>(x, 0, 64), 1, new Span<float>(x, 63, 1))),
                R<ArgumentException>("group empty", "products",
                    () => Qel.GemvBf16Group(new Bf16Product[0])),
                R<ArgumentException>("group second x", "products[1].X",
                    () => Qel.GemvBf16Group(new[] { new Bf16Product(w, 8, 64, x, 2, Nans(16)),
                        new Bf16Product(w, 8, 64, new ReadOnlyMemory<float>(x, 0, 100), 2,
                            Nans(16)) })),
                R<ArgumentException>("group outputs overlap", "products[1].Y",
                    () => Qel.GemvBf16Group(new[] { new Bf16Product(w, 8, 64, x, 2, y),
                        new Bf16Product(w, 8, 64, x, 2, y) })),
                R<ArgumentException>("group output overlaps an input", "products[0].Y",
                    () => Qel.GemvBf16Group(new[] { new Bf16Product(w, 8, 64, x, 2,
                        new Memory<float>(x, 0, 16)) })),
                R<ArgumentException>("codes length", "codes",
                    () => Qel.GemvMxfp4Rows(new ReadOnlySpan<byte>(codes, 0, 255), scales, 8, 64, x,
                        2, y)),
                R<ArgumentException>("scales length", "scales",
                    () => Qel.GemvMxfp4Rows(codes, new ReadOnlySpan<byte>(scales, 0, 8), 8, 64, x, 2,
                        y)),
                R<ArgumentException>("blocks length", "blocks",
                    () => Qel.GemvMxfp4GgmlRows(new ReadOnlySpan<byte>(blocks, 1, 200), 8, 64, x, 2,
                        y)),
                R<ArgumentException>("group scales", "products[0].Scales",
                    () => Qel.GemvMxfp4Group(new[] { new Mxfp4Product(codes,
                        new ReadOnlyMemory<byte>(scales, 0, 15), 8, 64, x, 2, y) })),
                R<ArgumentException>("P12 codes length", "codes",
                    () => Qel.GemvP12Rows(p12.Low, new ReadOnlySpan<byte>(p12.Codes, 1, 255),
                        p12.Table, p12.ExcPos, p12.ExcHigh, 8, 64, x, 2, y)),
                R<ArgumentException>("P12 table length", "highTable",
                    () => Qel.GemvP12Rows(p12.Low, p12.Codes, new ReadOnlySpan<byte>(p12.Table, 0, 15),
                        p12.ExcPos, p12.ExcHigh, 8, 64, x, 2, y)),
                R<ArgumentException>("P12 exception bytes", "excHigh",
                    () => Qel.GemvP12Rows(p12.Low, p12.Codes, p12.Table, p12.ExcPos,
                        ReadOnlySpan<byte>.Empty, 8, 64, x, 2, y)),
                R<ArgumentException>("P12 exception positions misaligned", "excPos",
                    () => Qel.GemvP12Rows(p12.Low, p12.Codes, p12.Table,
                        MemoryMarshal.Cast<byte, int>(new Span<byte>(new byte[9], 1, 8)),
                        new byte[2], 8, 64, x, 2, y)),
                R<ArgumentException>("q length", "q",
                    () => Qel.AttnDecodeF32(new ReadOnlySpan<float>(q, 0, 63), k, k, 10, 4, 2, 16,
                        160, 160, 0.25f, new float[64])),
                R<ArgumentException>("k cache too short", "kCache",
                    () => Qel.AttnDecodeF32(q, new ReadOnlySpan<float>(k, 0, 319), k, 10, 4, 2, 16,
                        160, 160, 0.25f, new float[64])),
                R<ArgumentException>("v cache stride past its end", "vCache",
                    () => Qel.AttnDecodeF32(q, k, k, 10, 4, 2, 16, 160, 161, 0.25f, new float[64])),
                R<ArgumentOutOfRangeException>("stride negative", "kHeadStride",
                    () => Qel.AttnDecodeBf16(q, new ushort[320], new ushort[320], 10, 4, 2, 16, -1,
                        160, 0.25f, new float[64])),
                R<ArgumentException>("attention output overlaps q", "output",
                    () => Qel.AttnDecodeF32(q, k, k, 10, 4, 2, 16, 160, 160, 0.25f, q)),
                R<ArgumentException>("delta state length", "state",
                    () => delta(new float[l.State.Length - 1], l.Qkv)),
                R<ArgumentException>("delta qkv length", "qkv",
                    () => delta(l.State, new float[l.ConvDim + 1])),
                R<ArgumentException>("logits length", "logits",
                    () => Qel.SamplePick(new ReadOnlySpan<float>(logits, 0, 59), 3, 20, seeds, 1f, 0,
                        1f, tokens)),
                R<ArgumentException>("seeds length", "seeds",
                    () => Qel.SamplePick(logits, 3, 20, new ulong[2], 1f, 0, 1f, tokens)),
                R<ArgumentException>("tokens length", "outTokens",
                    () => Qel.SamplePick(logits, 3, 20, seeds, 1f, 0, 1f, new int[4])),
                R<ArgumentException>("one row of no logits", "logits",
                    () => Qel.SamplePick(ReadOnlySpan<float>.Empty, 1, 0f)),
                R<ArgumentNullException>("path null", "path", () => QelFile.Open(null)),
                R<ArgumentException>("path NUL", "path", () => QelFile.Open("/tmp/a\0b")),
                R<ArgumentOutOfRangeException>("range past 2^64", "offset",
                    () => QelFile.ReadDirect("/nonexistent", ulong.MaxValue - 2, new byte[4])),
            };
            foreach (var c in cases)
            {
                Exception e;
                try
                {
                    c.Call();
                    throw new Exception(c.Case + ": threw nothing");
                }
                catch (Exception caught)
                {
                    e = caught;
                }
                Expect(e.GetType() == c.Error, c.Case + ": threw " + e.GetType().Name + " (" +
                                               e.Message + "), not " + c.Error.Name);
                Expect(((ArgumentException)e).ParamName == c.Param,
                    c.Case + ": names " + ((ArgumentException)e).ParamName + ", not " + c.Param);
            }
            foreach (var v in y) Expect(float.IsNaN(v), "y untouched");
        }

        private static void LibraryStatuses()
        {
            var rng = new Reference.Rng(15);
            var w = rng.Bf16(8 * 64);
            var x = rng.Floats(2 * 64);
            var y = Nans(16);
            var p12 = Reference.PackP12(w, 4);
            Array.Reverse(p12.ExcPos);
            var q = rng.Floats(4 * 16);
            var k = rng.Floats(2 * 10 * 16);
            var l = Reference.RandomDeltaLayer(rng, 1, 2, 8, 8, 4);
            var cases = new Dictionary<string, Action>
            {
                ["qel_gemv_bf16_rows"] = () => Qel.GemvBf16Rows(w, 8, 64, x, 2, y, 1025),
                // 48 columns are no whole number of 32-weight blocks.
                ["qel_gemv_mxfp4_rows"] = () => Qel.GemvMxfp4Rows(new byte[48], new byte[3], 2, 48,
                    new float[96], 2, new float[4]),
                ["qel_gemv_mxfp4_ggml_group"] = () => Qel.GemvMxfp4GgmlGroup(new[] {
                    new Mxfp4GgmlProduct(new byte[34], 1, 64, x, 2, new float[2]) }, 5000),
                ["qel_gemv_p12_rows"] = () => Qel.GemvP12Rows(p12.Low, p12.Codes, p12.Table,
                    p12.ExcPos, p12.ExcHigh, 8, 64, x, 2, y),
                ["qel_attn_decode_f32"] = () => Qel.AttnDecodeF32(q, k, k, 10, 4, 2, 16, 160, 160,
                    float.NaN, new float[64]),
                ["qel_attn_decode_bf16"] = () => Qel.AttnDecodeBf16(new ReadOnlySpan<float>(q, 0, 48),
                    new ushort[320], new ushort[320], 10, 3, 2, 16, 160, 160, 0.25f, new float[48]),
                ["qel_delta_step"] = () => Qel.DeltaStep(l.Qkv, l.ConvState, l.ConvWeight,
                    l.ConvBias, l.ConvDim, l.Kernel, l.Gate, l.Dt, l.BetaLogit, l.ALog, l.DtBias,
                    l.State, l.KHeads, l.VHeads, l.KeyDim, l.ValueDim, l.NormWeight, -1f, l.Out),
                ["qel_sample_pick"] = () => Qel.SamplePick(new float[20], 1, float.PositiveInfinity),
            };
            var before = (float[])l.State.Clone();
            foreach (var c in cases)
            {
                var e = Throws<QelException>(c.Value, c.Key);
                Expect(e.Code == -6 && e.Status == QelStatus.InvalidArgument &&
                       e.StatusName == "InvalidArgument" && e.Function == c.Key &&
                       e.Message == c.Key + " returned -6 (InvalidArgument)", e.Message);
            }
            foreach (var v in y) Expect(float.IsNaN(v), "y untouched");
            for (int i = 0; i < before.Length; ++i)
                Expect(BitConverter.SingleToInt32Bits(before[i]) ==
                       BitConverter.SingleToInt32Bits(l.State[i]), "state untouched");
        }

        // ---- memory and threads -----------------------------------------------

        private static void NoCopy()
        {
            var rng = new Reference.Rng(16);
            const int rows = 8, cols = 64;
            var w = rng.Bf16(rows * cols);
            var x = rng.Floats(cols);
            var y1 = Qel.GemvBf16Rows(w, rows, cols, x);
            var row3 = rng.Bf16(cols);
            Array.Copy(row3, 0, w, 3 * cols, cols);  // in place, the same array
            var y2 = Qel.GemvBf16Rows(w, rows, cols, x);
            for (int n = 0; n < rows; ++n)
                Expect((y1[n] != y2[n]) == (n == 3), "only row 3 changed, row " + n);
            SameBits(y2, Reference.Product(Reference.Widen(w), rows, cols, x, 1), "after the change");

            // Weights in native memory, as a host that maps or loads them itself.
            IntPtr native = Marshal.AllocHGlobal(rows * cols * 2);
            try
            {
                var span = new Span<ushort>((void*)native, rows * cols);
                new Span<ushort>(w).CopyTo(span);
                var y = new float[rows];
                Qel.GemvBf16Rows(span, rows, cols, x, 1, y);
                SameBits(y, y2, "native memory");
                span[0] ^= 0x8000;  // flip the sign of weight (0, 0)
                Qel.GemvBf16Rows(span, rows, cols, x, 1, y);
                Expect(y[0] != y2[0], "native memory changed in place is seen");
            }
            finally
            {
                Marshal.FreeHGlobal(native);
            }
        }

        private static void ParallelCalls()
        {
            var rng = new Reference.Rng(17);
            var w = rng.Bf16(96 * 256);
            var xs = new float[8][];
            for (int i = 0; i < 8; ++i) xs[i] = rng.Floats(3 * 256);
            var q = rng.Floats(4 * 32);
            var k = rng.Floats(2 * 100 * 32);
            var logits = rng.Floats(4 * 300);
            int[] threadCounts = { 0, 1, 2, 5 };
            // Attention depends on the resolved thread count, so each job keeps
            // its own; the products and the sampler are the same at any.
            Func<int, float[][]> run = i =>
            {
                int t = threadCounts[i % 4];
                var y = Qel.GemvBf16Rows(w, 96, 256, xs[i % 8], 3, t);
                var o = new float[4 * 32];
                Qel.AttnDecodeF32(q, k, k, 100, 4, 2, 32, 3200, 3200, 0.2f, o, t);
                var seeds = new ulong[] { (ulong)i, 1, 2, 3 };
                var tokens = new int[4];
                Qel.SamplePick(logits, 4, 300, seeds, 0.9f, 20, 1f, tokens, t);
                var tf = new float[4];
                for (int r = 0; r < 4; ++r) tf[r] = tokens[r];
                return new[] { y, o, tf };
            };
            const int jobs = 32;
            var single = new float[jobs][][];
            for (int i = 0; i < jobs; ++i) single[i] = run(i);
            var together = new float[jobs][][];
            Parallel.For(0, jobs, new ParallelOptions { MaxDegreeOfParallelism = 4 },
                i => together[i] = run(i));
            for (int i = 0; i < jobs; ++i)
                for (int r = 0; r < 3; ++r)
                    SameBits(together[i][r], single[i][r], "job " + i + " result " + r);
        }
    }
}
