// Cost of one binding call over the raw export: a 2880 x 2880 bf16 product of
// one vector, threads 0 by default.
//
// The raw call is Exports.qel_gemv_bf16_rows on arrays pinned once; the
// binding call is Qel.GemvBf16Rows over the same arrays, with its checks and
// its pinning. The two are called in turn, alternating which goes first, so
// both see the same machine state. Prints their medians, the median of the
// paired differences and the ratio binding / raw.
//
//   mono QelBench.exe [--rounds N] [--threads T] [--copies C] [--alloc]
//
// --copies C rotates C weight matrices (16 is about 265 MB) so every call
// streams its matrix from memory as in a decode step; the default 1 keeps one
// matrix warm in the cache, where the binding's share is largest. --alloc
// measures the overload that returns a new output array.
using System;
using System.Diagnostics;
using System.Runtime.InteropServices;

namespace QelNative.Bench
{
    internal static unsafe class QelBench
    {
        private static int Main(string[] args)
        {
            int rounds = 400, threads = 0, copies = 1, n = 2880;
            bool alloc = false;
            for (int i = 0; i < args.Length; ++i)
            {
                switch (args[i])
                {
                    case "--rounds": rounds = int.Parse(args[++i]); break;
                    case "--threads": threads = int.Parse(args[++i]); break;
                    case "--copies": copies = int.Parse(args[++i]); break;
                    case "--size": n = int.Parse(args[++i]); break;
                    case "--alloc": alloc = true; break;
                    default:
                        Console.Error.WriteLine("usage: QelBench.exe [--rounds N] [--threads T] " +
                                                "[--copies C] [--size N] [--alloc]");
                        return 2;
                }
            }

            var random = new Random(1);
            var ws = new ushort[copies][];
            var pins = new GCHandle[copies + 2];
            for (int c = 0; c < copies; ++c)
            {
                ws[c] = new ushort[n * n];
                for (int i = 0; i < ws[c].Length; ++i)
                    ws[c][i] = (ushort)(BitConverter.SingleToInt32Bits(
                        (float)(random.NextDouble() * 2 - 1)) >> 16);
                pins[c] = GCHandle.Alloc(ws[c], GCHandleType.Pinned);
            }
            var x = new float[n];
            for (int i = 0; i < n; ++i) x[i] = (float)(random.NextDouble() * 2 - 1);
            var y = new float[n];
            pins[copies] = GCHandle.Alloc(x, GCHandleType.Pinned);
            pins[copies + 1] = GCHandle.Alloc(y, GCHandleType.Pinned);
            float* px = (float*)pins[copies].AddrOfPinnedObject();
            float* py = (float*)pins[copies + 1].AddrOfPinnedObject();
            ulong un = (ulong)n, ut = (ulong)threads;

            Action<int> raw = i =>
            {
                var pw = (ushort*)pins[i % copies].AddrOfPinnedObject();
                if (Exports.qel_gemv_bf16_rows(pw, un, un, px, 1, py, ut) != 0)
                    throw new Exception("raw call failed");
            };
            Action<int> binding = i =>
            {
                if (alloc) Qel.GemvBf16Rows(ws[i % copies], n, n, x, 1, threads);
                else Qel.GemvBf16Rows(ws[i % copies], n, n, x, 1, y, threads);
            };

            for (int i = 0; i < 20; ++i)
            {
                raw(i);
                binding(i);
            }
            var rawT = new double[rounds];
            var bindT = new double[rounds];
            var diff = new double[rounds];
            double tick = 1e6 / Stopwatch.Frequency;
            for (int i = 0; i < rounds; ++i)
            {
                long t0 = Stopwatch.GetTimestamp();
                if (i % 2 == 0) raw(i); else binding(i);
                long t1 = Stopwatch.GetTimestamp();
                if (i % 2 == 0) binding(i); else raw(i);
                long t2 = Stopwatch.GetTimestamp();
                double first = (t1 - t0) * tick, second = (t2 - t1) * tick;
                rawT[i] = i % 2 == 0 ? first : second;
                bindT[i] = i % 2 == 0 ? second : first;
                diff[i] = bindT[i] - rawT[i];
            }
            foreach (var pin in pins) pin.Free();

            double mr = Median(rawT), mb = Median(bindT), md = Median(diff);
            Console.WriteLine("C# binding" + (alloc ? " (allocating overload)" : "") + ", " + n +
                              "x" + n + " bf16, batch 1, threads " + threads + ", " + copies +
                              " matrix cop" + (copies == 1 ? "y" : "ies") + ", " + rounds +
                              " rounds");
            Console.WriteLine("raw export  median {0,9:F1} us", mr);
            Console.WriteLine("binding     median {0,9:F1} us", mb);
            Console.WriteLine("paired difference median {0,6:F2} us", md);
            Console.WriteLine("ratio binding/raw {0:F4} (overhead {1:F2}% of the raw call)", mb / mr,
                md / mr * 100);
            return 0;
        }

        private static double Median(double[] values)
        {
            var v = (double[])values.Clone();
            Array.Sort(v);
            return v.Length % 2 == 1 ? v[v.Length / 2] : (v[v.Length / 2 - 1] + v[v.Length / 2]) / 2;
        }
    }
}
