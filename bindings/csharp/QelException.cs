using System;

namespace QelNative
{
    /// <summary>The statuses the library returns.</summary>
    public enum QelStatus
    {
        Ok = 0,
        NullPointer = -1,
        InvalidArgument = -6,
        InternalFailure = -7,
        IoFailure = -8,
        PastEndOfFile = -9,
    }

    /// <summary>A status other than Ok returned by an export: its code, its
    /// name and the export that returned it.</summary>
    public sealed class QelException : Exception
    {
        public QelException(string function, long code)
            : base(function + " returned " + code + " (" + NameOf(code) + ")")
        {
            Function = function;
            Code = (int)code;
        }

        public string Function { get; }
        public int Code { get; }
        public QelStatus Status => (QelStatus)Code;
        public string StatusName => NameOf(Code);

        public static string NameOf(long code)
        {
            return Enum.IsDefined(typeof(QelStatus), (int)code) && code == (int)code
                ? ((QelStatus)(int)code).ToString()
                : "Unknown";
        }

        internal static void Check(string function, int status)
        {
            if (status != 0) throw new QelException(function, status);
        }
    }
}
