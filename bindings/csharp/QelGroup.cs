// Several products in one call. Each product is a small struct over Memory
// (arrays convert to it), so a group can be held in an array and built once
// per layer. All products are checked, then all are pinned and the library
// is called once; it checks them again in order and writes nothing unless
// every one passes.
using System;
using System.Buffers;
using System.Collections.Generic;

namespace QelNative
{
    /// <summary>One bf16 product of a group: Y (Batch x Rows) = Weights (Rows x
    /// Cols) times X (Batch x Cols).</summary>
    public struct Bf16Product
    {
        public Bf16Product(ReadOnlyMemory<ushort> weights, int rows, int cols,
            ReadOnlyMemory<float> x, int batch, Memory<float> y)
        {
            Weights = weights;
            Rows = rows;
            Cols = cols;
            X = x;
            Batch = batch;
            Y = y;
        }

        public ReadOnlyMemory<ushort> Weights { get; }
        public int Rows { get; }
        public int Cols { get; }
        public ReadOnlyMemory<float> X { get; }
        public int Batch { get; }
        public Memory<float> Y { get; }
    }

    /// <summary>One MXFP4 product of a group in the native layout: Codes (Rows
    /// x Cols / 2 bytes) and Scales (Rows x Cols / 32 bytes).</summary>
    public struct Mxfp4Product
    {
        public Mxfp4Product(ReadOnlyMemory<byte> codes, ReadOnlyMemory<byte> scales, int rows,
            int cols, ReadOnlyMemory<float> x, int batch, Memory<float> y)
        {
            Codes = codes;
            Scales = scales;
            Rows = rows;
            Cols = cols;
            X = x;
            Batch = batch;
            Y = y;
        }

        public ReadOnlyMemory<byte> Codes { get; }
        public ReadOnlyMemory<byte> Scales { get; }
        public int Rows { get; }
        public int Cols { get; }
        public ReadOnlyMemory<float> X { get; }
        public int Batch { get; }
        public Memory<float> Y { get; }
    }

    /// <summary>One MXFP4 product of a group in the ggml layout: Blocks (Rows x
    /// Cols / 32 blocks of 17 bytes).</summary>
    public struct Mxfp4GgmlProduct
    {
        public Mxfp4GgmlProduct(ReadOnlyMemory<byte> blocks, int rows, int cols,
            ReadOnlyMemory<float> x, int batch, Memory<float> y)
        {
            Blocks = blocks;
            Rows = rows;
            Cols = cols;
            X = x;
            Batch = batch;
            Y = y;
        }

        public ReadOnlyMemory<byte> Blocks { get; }
        public int Rows { get; }
        public int Cols { get; }
        public ReadOnlyMemory<float> X { get; }
        public int Batch { get; }
        public Memory<float> Y { get; }
    }

    public static unsafe partial class Qel
    {
        public static void GemvBf16Group(ReadOnlySpan<Bf16Product> products, int threads = 0)
        {
            using (var call = new GroupCall(products.Length, 1))
            {
                for (int j = 0; j < products.Length; ++j)
                {
                    var p = products[j];
                    string name = "products[" + j + "].";
                    call.Shape(j, p.Rows, p.Cols, p.Batch, name);
                    Check.Length(p.Weights.Length, (long)p.Rows * p.Cols, name + "Weights",
                        "Rows x Cols");
                    call.Weights(0, j, p.Weights, 2, name + "Weights");
                    call.Vectors(j, p.X, p.Y, name);
                }
                call.Run(Layout.Bf16, threads);
            }
        }

        public static void GemvMxfp4Group(ReadOnlySpan<Mxfp4Product> products, int threads = 0)
        {
            using (var call = new GroupCall(products.Length, 2))
            {
                for (int j = 0; j < products.Length; ++j)
                {
                    var p = products[j];
                    string name = "products[" + j + "].";
                    call.Shape(j, p.Rows, p.Cols, p.Batch, name);
                    Check.Length(p.Codes.Length, (long)p.Rows * p.Cols / 2, name + "Codes",
                        "Rows x Cols / 2");
                    Check.Length(p.Scales.Length, (long)p.Rows * p.Cols / 32, name + "Scales",
                        "Rows x Cols / 32");
                    call.Weights(0, j, p.Codes, 1, name + "Codes");
                    call.Weights(1, j, p.Scales, 1, name + "Scales");
                    call.Vectors(j, p.X, p.Y, name);
                }
                call.Run(Layout.Mxfp4, threads);
            }
        }

        public static void GemvMxfp4GgmlGroup(ReadOnlySpan<Mxfp4GgmlProduct> products,
            int threads = 0)
        {
            using (var call = new GroupCall(products.Length, 1))
            {
                for (int j = 0; j < products.Length; ++j)
                {
                    var p = products[j];
                    string name = "products[" + j + "].";
                    call.Shape(j, p.Rows, p.Cols, p.Batch, name);
                    Check.Length(p.Blocks.Length, (long)p.Rows * p.Cols / 32 * 17, name + "Blocks",
                        "Rows x Cols / 32 x 17");
                    call.Weights(0, j, p.Blocks, 1, name + "Blocks");
                    call.Vectors(j, p.X, p.Y, name);
                }
                call.Run(Layout.Mxfp4Ggml, threads);
            }
        }

        private enum Layout { Bf16, Mxfp4, Mxfp4Ggml }

        // The pinned arrays and pointer tables of one group call; unpins
        // everything when disposed.
        private sealed class GroupCall : IDisposable
        {
            private readonly List<MemoryHandle> pins = new List<MemoryHandle>();
            private readonly List<Range> inputs = new List<Range>();
            private readonly Range[] outputs;
            private readonly IntPtr[][] weights;
            private readonly IntPtr[] x, y;
            private readonly ulong[] rows, cols, batch;

            private struct Range
            {
                public ulong Start, Bytes;
                public string Name;
            }

            public GroupCall(int count, int weightArrays)
            {
                if (count == 0)
                    throw new ArgumentException("products: must not be empty", "products");
                weights = new IntPtr[weightArrays][];
                for (int i = 0; i < weightArrays; ++i) weights[i] = new IntPtr[count];
                x = new IntPtr[count];
                y = new IntPtr[count];
                rows = new ulong[count];
                cols = new ulong[count];
                batch = new ulong[count];
                outputs = new Range[count];
            }

            public void Shape(int j, int r, int c, int b, string name)
            {
                Check.Positive(r, name + "Rows");
                Check.Positive(c, name + "Cols");
                Check.Positive(b, name + "Batch");
                rows[j] = (ulong)r;
                cols[j] = (ulong)c;
                batch[j] = (ulong)b;
            }

            // size: the element size, which is also the alignment needed.
            public void Weights<T>(int array, int j, ReadOnlyMemory<T> memory, int size,
                string name)
            {
                void* p = Pin(memory);
                Check.Aligned(p, size, name);
                weights[array][j] = (IntPtr)p;
                inputs.Add(new Range { Start = (ulong)p, Bytes = (ulong)memory.Length * (ulong)size,
                    Name = name });
            }

            public void Vectors(int j, ReadOnlyMemory<float> xs, Memory<float> ys, string name)
            {
                Check.Length(xs.Length, (long)batch[j] * (long)cols[j], name + "X",
                    "Batch x Cols");
                Check.Length(ys.Length, (long)batch[j] * (long)rows[j], name + "Y",
                    "Batch x Rows");
                void* px = Pin(xs);
                void* py = Pin((ReadOnlyMemory<float>)ys);
                Check.Aligned(px, 4, name + "X");
                Check.Aligned(py, 4, name + "Y");
                x[j] = (IntPtr)px;
                y[j] = (IntPtr)py;
                inputs.Add(new Range { Start = (ulong)px, Bytes = (ulong)xs.Length * 4,
                    Name = name + "X" });
                outputs[j] = new Range { Start = (ulong)py, Bytes = (ulong)ys.Length * 4,
                    Name = name + "Y" };
            }

            public void Run(Layout layout, int threads)
            {
                for (int j = 0; j < outputs.Length; ++j)
                {
                    var o = outputs[j];
                    foreach (var i in inputs) Apart(o, i);
                    for (int k = 0; k < j; ++k) Apart(o, outputs[k]);
                }
                ulong t = Check.Threads(threads);
                ulong count = (ulong)outputs.Length;
                fixed (IntPtr* w0 = weights[0])
                fixed (IntPtr* w1 = weights.Length > 1 ? weights[1] : null)
                fixed (IntPtr* px = x)
                fixed (IntPtr* py = y)
                fixed (ulong* pr = rows)
                fixed (ulong* pc = cols)
                fixed (ulong* pb = batch)
                {
                    switch (layout)
                    {
                        case Layout.Bf16:
                            QelException.Check("qel_gemv_bf16_group", Exports.qel_gemv_bf16_group(
                                count, (ushort**)w0, pr, pc, (float**)px, pb, (float**)py, t));
                            break;
                        case Layout.Mxfp4:
                            QelException.Check("qel_gemv_mxfp4_group",
                                Exports.qel_gemv_mxfp4_group(count, (byte**)w0, (byte**)w1, pr,
                                    pc, (float**)px, pb, (float**)py, t));
                            break;
                        default:
                            QelException.Check("qel_gemv_mxfp4_ggml_group",
                                Exports.qel_gemv_mxfp4_ggml_group(count, (byte**)w0, pr, pc,
                                    (float**)px, pb, (float**)py, t));
                            break;
                    }
                }
            }

            public void Dispose()
            {
                foreach (var pin in pins) pin.Dispose();
            }

            private void* Pin<T>(ReadOnlyMemory<T> memory)
            {
                MemoryHandle handle = memory.Pin();
                pins.Add(handle);
                return handle.Pointer;
            }

            private static void Apart(Range output, Range other)
            {
                if (output.Start < other.Start + other.Bytes &&
                    other.Start < output.Start + output.Bytes)
                    throw new ArgumentException(output.Name + ": overlaps " + other.Name,
                        output.Name);
            }
        }
    }
}
