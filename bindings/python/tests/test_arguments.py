"""Bad arguments: the binding refuses them, naming the argument, before the
library is called; what only the library can judge comes back as QelError
with its code."""

import numpy as np
import pytest

import qel_native as qel
import reference as ref

rng = np.random.default_rng(7)
W = ref.random_bf16(rng, (8, 64))
X = ref.random_f32(rng, (2, 64))
CODES, SCALES = ref.random_mxfp4(rng, 8, 64)
BLOCKS = ref.native_to_ggml(CODES, SCALES)
P12 = ref.p12_pack(W, used=4)
Q = ref.random_f32(rng, (4, 16))
K = ref.random_f32(rng, (2, 10, 16))
LOGITS = ref.random_f32(rng, (3, 20))
SEEDS = np.arange(3, dtype=np.uint64)
FLAT = np.empty(24, np.float32)


def misaligned(a):
    """a's values in a buffer one byte off its natural alignment."""
    raw = np.zeros(a.nbytes + a.itemsize, np.uint8)
    view = np.frombuffer(raw.data, a.dtype, a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def delta_args(**change):
    layer = ref.delta_layer(np.random.default_rng(3), 1, 2, 8, 8, 4)
    del layer["k_heads"]
    layer.update(change)
    return layer


# (case, call, exception, words the message must contain)
REFUSED = [
    ("weights dtype", lambda: qel.gemv_bf16_rows(W.astype(np.float32), X), TypeError, "weights"),
    ("weights a list", lambda: qel.gemv_bf16_rows(W.tolist(), X), TypeError, "weights"),
    ("weights Fortran order", lambda: qel.gemv_bf16_rows(np.asfortranarray(W), X), ValueError,
     "weights: must be C-contiguous"),
    ("weights strided", lambda: qel.gemv_bf16_rows(W[:, ::2], X[:, :32]), ValueError,
     "weights"),
    ("weights 1-D", lambda: qel.gemv_bf16_rows(W.ravel(), X), ValueError, "weights"),
    ("weights empty", lambda: qel.gemv_bf16_rows(W[:0], X), ValueError, "weights"),
    ("weights misaligned", lambda: qel.gemv_bf16_rows(misaligned(W), X), ValueError,
     "weights: data"),
    ("x float64", lambda: qel.gemv_bf16_rows(W, X.astype(np.float64)), TypeError, "x: dtype"),
    ("x byte-swapped", lambda: qel.gemv_bf16_rows(W, X.astype(">f4")), TypeError, "x: dtype"),
    ("x columns", lambda: qel.gemv_bf16_rows(W, X[:, :63].copy()), ValueError, "x"),
    ("x misaligned", lambda: qel.gemv_bf16_rows(W, misaligned(X)), ValueError, "x: data"),
    ("out shape", lambda: qel.gemv_bf16_rows(W, X, out=np.empty((2, 7), np.float32)),
     ValueError, "out"),
    ("out dims", lambda: qel.gemv_bf16_rows(W, X, out=np.empty(16, np.float32)), ValueError,
     "out"),
    ("out read-only", lambda: qel.gemv_bf16_rows(W, X, out=read_only(np.empty((2, 8), np.float32))),
     ValueError, "out: must be writable"),
    ("out overlaps x", lambda: qel.gemv_bf16_rows(W[:, :8].copy(), FLAT[:16].reshape(2, 8),
                                                  out=FLAT[8:].reshape(2, 8)),
     ValueError, "out: overlaps x"),
    ("threads negative", lambda: qel.gemv_bf16_rows(W, X, threads=-1), ValueError, "threads"),
    ("threads float", lambda: qel.gemv_bf16_rows(W, X, threads=2.0), TypeError, "threads"),
    ("threads past 64 bits", lambda: qel.gemv_bf16_rows(W, X, threads=1 << 64), ValueError,
     "threads"),
    ("group empty", lambda: qel.gemv_bf16_group([]), ValueError, "products"),
    ("group not a tuple", lambda: qel.gemv_bf16_group([[W, X]]), TypeError, "products[0]"),
    ("group second x", lambda: qel.gemv_bf16_group([(W, X), (W, X[:, :5].copy())]),
     ValueError, "products[1] x"),
    ("group outputs overlap", lambda: qel.gemv_bf16_group(
        [(W, X, FLAT[:16].reshape(2, 8)), (W, X, FLAT[8:].reshape(2, 8))]), ValueError,
     "products[0] out: overlaps products[1] out"),
    ("codes width", lambda: qel.gemv_mxfp4_rows(CODES[:, :24].copy(), SCALES, X), ValueError,
     "codes"),
    ("scales shape", lambda: qel.gemv_mxfp4_rows(CODES, SCALES[:, :1].copy(), X), ValueError,
     "scales"),
    ("scales dtype", lambda: qel.gemv_mxfp4_rows(CODES, SCALES.astype(np.int8), X), TypeError,
     "scales"),
    ("blocks width", lambda: qel.gemv_mxfp4_ggml_rows(BLOCKS.reshape(8, -1)[:, :30].copy(), X),
     ValueError, "blocks"),
    ("mxfp4 group scales", lambda: qel.gemv_mxfp4_group([(CODES, SCALES[:4].copy(), X)]),
     ValueError, "products[0] scales"),
    ("p12 codes length", lambda: qel.gemv_p12_rows(P12[0], P12[1][:-1].copy(), *P12[2:], X),
     ValueError, "codes"),
    ("p12 table length", lambda: qel.gemv_p12_rows(P12[0], P12[1], P12[2][:15].copy(),
                                                   *P12[3:], X), ValueError, "high_table"),
    ("p12 one list", lambda: qel.gemv_p12_rows(*P12[:3], P12[3], None, X), ValueError,
     "exc_pos, exc_high"),
    ("p12 positions dtype", lambda: qel.gemv_p12_rows(*P12[:3], P12[3].astype(np.int64),
                                                      P12[4], X), TypeError, "exc_pos"),
    ("attention q dims", lambda: qel.attn_decode_f32(Q.ravel(), K, K, 0.25), ValueError, "q"),
    ("attention cache dtype", lambda: qel.attn_decode_bf16(Q, K, K, 0.25), TypeError,
     "k_cache"),
    ("attention positions not dense", lambda: qel.attn_decode_f32(Q, K[:, ::2], K[:, ::2], 0.25),
     ValueError, "k_cache: positions"),
    ("attention heads overlapping", lambda: qel.attn_decode_f32(
        Q, np.lib.stride_tricks.as_strided(K, (2, 10, 16), (16 * 4, 16 * 4, 4)), K, 0.25),
     ValueError, "k_cache: heads"),
    ("attention v shape", lambda: qel.attn_decode_f32(Q, K, K[:, :9], 0.25), ValueError,
     "v_cache"),
    ("attention scale type", lambda: qel.attn_decode_f32(Q, K, K, "0.25"), TypeError, "scale"),
    ("delta qkv read-only", lambda: qel.delta_step(**delta_args(qkv=read_only(
        delta_args()["qkv"]))), ValueError, "qkv: must be writable"),
    ("delta state shape", lambda: qel.delta_step(**delta_args(state=np.zeros((2, 8, 7),
                                                                              np.float32))),
     ValueError, "state"),
    ("delta qkv length", lambda: qel.delta_step(**delta_args(
        qkv=np.zeros(33, np.float32), conv_state=np.zeros((33, 4), np.float32),
        conv_weight=np.zeros((33, 4), np.float32), conv_bias=None)), ValueError, "qkv"),
    ("delta eps type", lambda: qel.delta_step(**delta_args(eps=None)), TypeError, "eps"),
    ("seeds length", lambda: qel.sample_pick(LOGITS, SEEDS[:2], 1.0), ValueError, "seeds"),
    ("seeds dtype", lambda: qel.sample_pick(LOGITS, SEEDS.astype(np.int64), 1.0), TypeError,
     "seeds"),
    ("seeds an int for many rows", lambda: qel.sample_pick(LOGITS, 5, 1.0), TypeError, "seeds"),
    ("top_k past 32 bits", lambda: qel.sample_pick(LOGITS, SEEDS, 1.0, top_k=1 << 32),
     ValueError, "top_k"),
    ("temperature type", lambda: qel.sample_pick(LOGITS, SEEDS, "hot"), TypeError,
     "temperature"),
    ("tokens dtype", lambda: qel.sample_pick(LOGITS, SEEDS, 1.0, out=np.empty(3, np.int64)),
     TypeError, "out"),
    ("path NUL", lambda: qel.open("/tmp/a\0b"), ValueError, "path"),
    ("path type", lambda: qel.open(3), TypeError, "path"),
    ("read length missing", lambda: qel.read_direct("/nonexistent", 0), TypeError, "length"),
    ("read into too small", lambda: qel.read_direct("/nonexistent", 0, 9,
                                                     out=np.empty(8, np.uint8)), ValueError,
     "out"),
    ("read into objects", lambda: qel.read_direct("/nonexistent", 0,
                                                  out=np.empty(8, object)), TypeError, "out"),
    ("read into strided", lambda: qel.read_direct("/nonexistent", 0,
                                                  out=np.empty(8, np.uint8)[::2]), ValueError,
     "out"),
    ("read offset negative", lambda: qel.read_direct("/nonexistent", -1, 4), ValueError,
     "offset"),
    ("read range past 2^64", lambda: qel.read_direct("/nonexistent", (1 << 64) - 2, 4),
     ValueError, "offset"),
]


@pytest.mark.parametrize("case,call,error,words", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_before_the_library_is_called(case, call, error, words, spy):
    with pytest.raises(error) as e:
        call()
    assert words in str(e.value)
    assert spy.calls == []


def test_a_misaligned_sampler_row_is_accepted():
    # The sampler needs no alignment: the binding asks for none either.
    assert qel.sample_pick(misaligned(LOGITS[0]), 1, 0.0) == int(np.argmax(LOGITS[0]))


# (case, call, export): arguments that pass the binding's checks and that the
# library refuses with InvalidArgument.
STATUSES = [
    ("threads above 1024", lambda: qel.gemv_bf16_rows(W, X, threads=1025), "qel_gemv_bf16_rows"),
    ("group threads", lambda: qel.gemv_mxfp4_ggml_group([(BLOCKS, X)], threads=5000),
     "qel_gemv_mxfp4_ggml_group"),
    ("exceptions out of order", lambda: qel.gemv_p12_rows(
        *P12[:3], P12[3][::-1].copy(), P12[4], X), "qel_gemv_p12_rows"),
    ("scale NaN", lambda: qel.attn_decode_f32(Q, K, K, float("nan")), "qel_attn_decode_f32"),
    ("heads not a multiple", lambda: qel.attn_decode_f32(Q[:3], K, K, 0.25),
     "qel_attn_decode_f32"),
    ("eps negative", lambda: qel.delta_step(**delta_args(eps=-1.0)), "qel_delta_step"),
    ("temperature infinite", lambda: qel.sample_pick(LOGITS, SEEDS, float("inf")),
     "qel_sample_pick"),
    ("top_p NaN", lambda: qel.sample_pick(LOGITS, SEEDS, 1.0, top_p=float("nan")),
     "qel_sample_pick"),
]


@pytest.mark.parametrize("case,call,export", STATUSES, ids=[c[0] for c in STATUSES])
def test_library_statuses_raise_with_their_code(case, call, export, spy):
    with pytest.raises(qel.QelError) as e:
        call()
    assert (e.value.code, e.value.name, e.value.function) == (-6, "InvalidArgument", export)
    assert [name for name, _ in spy.calls] == [export]
    assert "returned -6 (InvalidArgument)" in str(e.value)


def test_delta_outputs_untouched_when_refused():
    args = delta_args(eps=-1.0)
    before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    with pytest.raises(qel.QelError):
        qel.delta_step(**args)
    for k, v in before.items():
        assert (args[k].view(np.uint32) == v.view(np.uint32)).all(), k
