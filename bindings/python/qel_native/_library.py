"""Loading libqel_native and declaring its fifteen exports.

Every export gets its exact C types: counts are c_uint64, floats c_float
(never a Python float widened to double), pointers are typed pointers, the
sampler's top_k is c_int32, qel_open returns c_int64. ctypes releases the
GIL for the whole of every call, so other Python threads run meanwhile.
"""

import ctypes
import os
import sys
from ctypes import POINTER, c_float, c_int32, c_int64, c_uint8, c_uint16, c_uint64

LIBRARY_ENV = "QEL_NATIVE_LIBRARY"

if sys.platform == "win32":
    LIBRARY_NAME = "qel_native.dll"
elif sys.platform == "darwin":
    LIBRARY_NAME = "libqel_native.dylib"
else:
    LIBRARY_NAME = "libqel_native.so"

STATUS_NAMES = {
    0: "Ok",
    -1: "NullPointer",
    -6: "InvalidArgument",
    -7: "InternalFailure",
    -8: "IoFailure",
    -9: "PastEndOfFile",
}


class QelError(Exception):
    """A status the library returned: ``code`` (negative) and its ``name``."""

    def __init__(self, function, code):
        self.function = function
        self.code = int(code)
        self.name = STATUS_NAMES.get(self.code, "Unknown")
        super().__init__(f"{function} returned {self.code} ({self.name})")


def _load():
    """The library named by QEL_NATIVE_LIBRARY, else the one beside this
    package, else whatever the system loader finds by name."""
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        if not os.path.isfile(explicit):
            raise OSError(f"{LIBRARY_ENV}={explicit!r} does not name a file")
        return ctypes.CDLL(os.path.abspath(explicit)), os.path.abspath(explicit)
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    if os.path.isfile(beside):
        return ctypes.CDLL(beside), beside
    try:
        return ctypes.CDLL(LIBRARY_NAME), LIBRARY_NAME
    except OSError as e:
        raise OSError(
            f"cannot load {LIBRARY_NAME}: set {LIBRARY_ENV} to its path, put it beside "
            f"the qel_native package, or on the loader path ({e})"
        ) from None


lib, path = _load()

_u8p = POINTER(c_uint8)
_u16p = POINTER(c_uint16)
_f32p = POINTER(c_float)
_i32p = POINTER(c_int32)
_u64p = POINTER(c_uint64)
_u64 = c_uint64

# name: (result, argument types), in the order of include/qel_native.h.
_EXPORTS = {
    "qel_gemv_bf16_rows": (c_int32, [_u16p, _u64, _u64, _f32p, _u64, _f32p, _u64]),
    "qel_gemv_bf16_group": (
        c_int32,
        [_u64, POINTER(_u16p), _u64p, _u64p, POINTER(_f32p), _u64p, POINTER(_f32p), _u64],
    ),
    "qel_gemv_mxfp4_rows": (c_int32, [_u8p, _u8p, _u64, _u64, _f32p, _u64, _f32p, _u64]),
    "qel_gemv_mxfp4_ggml_rows": (c_int32, [_u8p, _u64, _u64, _f32p, _u64, _f32p, _u64]),
    "qel_gemv_mxfp4_group": (
        c_int32,
        [_u64, POINTER(_u8p), POINTER(_u8p), _u64p, _u64p, POINTER(_f32p), _u64p,
         POINTER(_f32p), _u64],
    ),
    "qel_gemv_mxfp4_ggml_group": (
        c_int32,
        [_u64, POINTER(_u8p), _u64p, _u64p, POINTER(_f32p), _u64p, POINTER(_f32p), _u64],
    ),
    "qel_gemv_p12_rows": (
        c_int32,
        [_u8p, _u8p, _u8p, _i32p, _u8p, _u64, _u64, _u64, _f32p, _u64, _f32p, _u64],
    ),
    "qel_attn_decode_f32": (
        c_int32,
        [_f32p, _f32p, _f32p, _u64, _u64, _u64, _u64, _u64, _u64, c_float, _f32p, _u64],
    ),
    "qel_attn_decode_bf16": (
        c_int32,
        [_f32p, _u16p, _u16p, _u64, _u64, _u64, _u64, _u64, _u64, c_float, _f32p, _u64],
    ),
    # qkv is read and then overwritten in place: a float*, whatever the
    # header's const says.
    "qel_delta_step": (
        c_int32,
        [_f32p, _f32p, _f32p, _f32p, _u64, _u64, _f32p, _f32p, _f32p, _f32p, _f32p, _f32p,
         _u64, _u64, _u64, _u64, _f32p, c_float, _f32p, _u64],
    ),
    "qel_sample_pick": (
        c_int32,
        [_f32p, _u64, _u64, _u64p, c_float, c_int32, c_float, _i32p, _u64],
    ),
    "qel_open": (c_int64, [_u16p]),
    "qel_read_at": (c_int32, [_u64, _u64, _u64, _u8p, _u64, _u64]),
    "qel_close": (c_int32, [_u64]),
    "qel_read_direct": (c_int32, [_u16p, _u64, _u64, _u8p, _u64]),
}

for _name, (_result, _args) in _EXPORTS.items():
    _fn = getattr(lib, _name)
    _fn.restype = _result
    _fn.argtypes = _args
del _name, _result, _args, _fn
