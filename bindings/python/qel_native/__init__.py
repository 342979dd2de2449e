"""qel_native for Python: the library's fifteen exports over numpy arrays.

Each function checks its arrays (dtype, dimensions, C-contiguity, alignment,
writability, shapes that agree) before it calls the library and raises
TypeError or ValueError naming the argument; a status the library returns
becomes QelError with its code. Arrays are passed where they lie, never
copied; outputs are allocated when the caller passes none. The GIL is
released for the whole of every library call.

The library is loaded from $QEL_NATIVE_LIBRARY, else from beside this
package, else by name from the system loader path.
"""

from ._library import LIBRARY_ENV, STATUS_NAMES, QelError
from ._library import path as library_path
from ._gemv import (gemv_bf16_group, gemv_bf16_rows, gemv_mxfp4_ggml_group,
                    gemv_mxfp4_ggml_rows, gemv_mxfp4_group, gemv_mxfp4_rows, gemv_p12_rows)
from ._compute import attn_decode_bf16, attn_decode_f32, delta_step, sample_pick
from ._files import File, open, read_direct

OK = 0
NULL_POINTER = -1
INVALID_ARGUMENT = -6
INTERNAL_FAILURE = -7
IO_FAILURE = -8
PAST_END_OF_FILE = -9

__all__ = [
    "QelError", "STATUS_NAMES", "LIBRARY_ENV", "library_path",
    "OK", "NULL_POINTER", "INVALID_ARGUMENT", "INTERNAL_FAILURE", "IO_FAILURE",
    "PAST_END_OF_FILE",
    "gemv_bf16_rows", "gemv_bf16_group", "gemv_mxfp4_rows", "gemv_mxfp4_ggml_rows",
    "gemv_mxfp4_group", "gemv_mxfp4_ggml_group", "gemv_p12_rows",
    "attn_decode_f32", "attn_decode_bf16", "delta_step", "sample_pick",
    "File", "open", "read_direct",
]
