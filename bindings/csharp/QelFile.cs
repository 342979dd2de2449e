// Unbuffered parallel file reads. A QelFile is the SafeHandle of one
// qel_open handle: Dispose, Close or the finaliser closes it exactly once,
// and a read in flight keeps it open until the read returns (the SafeHandle
// reference count), so a close from another thread never cuts a read short.
// Paths go to the library as the null-terminated UTF-16 a .NET string
// already is.
using System;
using System.Runtime.InteropServices;

namespace QelNative
{
    public sealed unsafe class QelFile : SafeHandle
    {
        private QelFile() : base(IntPtr.Zero, true)
        {
        }

        /// <summary>The library's handle number (1, 2, ..., never reused); kept
        /// after the file is closed, for messages.</summary>
        public ulong Id { get; private set; }

        public override bool IsInvalid => handle.ToInt64() <= 0;

        protected override bool ReleaseHandle()
        {
            return Exports.qel_close((ulong)handle.ToInt64()) == 0;
        }

        /// <summary>Opens path for unbuffered reads.</summary>
        public static QelFile Open(string path)
        {
            Path(path);
            var file = new QelFile();
            long result;
            fixed (char* p = path)
            {
                result = Exports.qel_open((ushort*)p);
            }
            if (result < 0)
            {
                file.SetHandleAsInvalid();
                throw new QelException("qel_open", result);
            }
            file.SetHandle(new IntPtr(result));
            file.Id = (ulong)result;
            return file;
        }

        /// <summary>Bytes [offset, offset + destination.Length) of the file into
        /// destination. chunk: piece size hint (0 = 16 MiB); threads: reader
        /// count hint (0 = 4, at most 32).</summary>
        public void ReadAt(ulong offset, Span<byte> destination, ulong chunk = 0, int threads = 0)
        {
            Range(offset, destination.Length);
            if (threads < 0)
                throw new ArgumentOutOfRangeException(nameof(threads), threads,
                    "threads must not be negative");
            if (IsClosed)
                throw new ObjectDisposedException("file", "the file " + Id + " is closed");
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                if (destination.Length == 0) return;
                fixed (byte* p = &MemoryMarshal.GetReference(destination))
                {
                    QelException.Check("qel_read_at", Exports.qel_read_at(
                        (ulong)handle.ToInt64(), offset, (ulong)destination.Length, p, chunk,
                        (ulong)threads));
                }
            }
            finally
            {
                if (added) DangerousRelease();
            }
        }

        /// <summary>The bytes into any span of plain values.</summary>
        public void ReadAt<T>(ulong offset, Span<T> destination, ulong chunk = 0, int threads = 0)
            where T : struct
        {
            ReadAt(offset, MemoryMarshal.AsBytes(destination), chunk, threads);
        }

        /// <summary>length bytes from offset, into a new array.</summary>
        public byte[] ReadAt(ulong offset, int length, ulong chunk = 0, int threads = 0)
        {
            if (length < 0)
                throw new ArgumentOutOfRangeException(nameof(length), length,
                    "length must not be negative");
            var bytes = new byte[length];
            ReadAt(offset, new Span<byte>(bytes), chunk, threads);
            return bytes;
        }

        /// <summary>Opens path, reads [offset, offset + destination.Length) with
        /// four readers into destination, and closes it.</summary>
        public static void ReadDirect(string path, ulong offset, Span<byte> destination,
            ulong chunk = 0)
        {
            Path(path);
            Range(offset, destination.Length);
            if (destination.Length == 0) return;
            fixed (char* p = path)
            fixed (byte* d = &MemoryMarshal.GetReference(destination))
            {
                QelException.Check("qel_read_direct", Exports.qel_read_direct((ushort*)p, offset,
                    (ulong)destination.Length, d, chunk));
            }
        }

        private static void Path(string path)
        {
            if (path == null) throw new ArgumentNullException(nameof(path));
            // The library would stop at the NUL and open another file.
            if (path.IndexOf('\0') >= 0)
                throw new ArgumentException("path: contains a NUL character", nameof(path));
        }

        private static void Range(ulong offset, int length)
        {
            if (offset > ulong.MaxValue - (ulong)length)
                throw new ArgumentOutOfRangeException(nameof(offset), offset,
                    "offset + length is past 2^64 - 1");
        }
    }
}
