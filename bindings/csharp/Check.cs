using System;

namespace QelNative
{
    // Argument checks made before a call: each failure names its argument.
    // Lengths must equal what the shape says, so the library never reads or
    // writes past a span.
    internal static unsafe class Check
    {
        public static void Positive(int value, string name)
        {
            if (value <= 0)
                throw new ArgumentOutOfRangeException(name, value, name + " must be positive");
        }

        public static ulong Threads(int threads)
        {
            if (threads < 0)
                throw new ArgumentOutOfRangeException(nameof(threads), threads,
                    "threads must be 0 (one per processor) or a worker count");
            return (ulong)threads;
        }

        public static void Length(int length, long expected, string name, string shape)
        {
            if (length != expected)
                throw new ArgumentException(
                    name + ": length " + length + " is not " + shape + " = " + expected, name);
        }

        public static void AtLeast(int length, long needed, string name, string shape)
        {
            if (length < needed)
                throw new ArgumentException(
                    name + ": length " + length + " is below " + shape + " = " + needed, name);
        }

        // f32 and 32-bit integer data need 4-byte, bf16 data 2-byte alignment;
        // a span made by MemoryMarshal.Cast can miss it.
        public static void Aligned(void* p, int alignment, string name)
        {
            if (((ulong)p & (ulong)(alignment - 1)) != 0)
                throw new ArgumentException(
                    name + ": data at 0x" + ((ulong)p).ToString("x") + " is not " + alignment +
                    "-byte aligned", name);
        }

        // An output must not share memory with an input.
        public static void Apart(void* output, long outputBytes, void* input, long inputBytes,
            string outputName, string inputName)
        {
            var o = (ulong)output;
            var i = (ulong)input;
            if (o < i + (ulong)inputBytes && i < o + (ulong)outputBytes)
                throw new ArgumentException(outputName + ": overlaps " + inputName, outputName);
        }
    }
}
