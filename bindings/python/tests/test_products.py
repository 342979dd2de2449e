"""The products through the binding, bit for bit against the reference."""

import ctypes

import numpy as np
import pytest

import qel_native as qel
import reference as ref


def same_bits(got, want):
    assert got.dtype == np.float32 and got.shape == want.shape
    bad = np.nonzero(got.view(np.uint32) != want.view(np.uint32))
    assert bad[0].size == 0, f"first differing index {tuple(i[0] for i in bad)}: " \
                             f"{got[tuple(i[0] for i in bad)]} != {want[tuple(i[0] for i in bad)]}"


def test_reference_fma_rounds_once():
    # a * b + c lies just below a float32 halfway point; rounding the float64
    # sum first would land on the point and round up.
    a = np.float32(2 ** -8 * (1 + 2 ** -23))
    b = np.float32(2 ** -8 * (1 - 2 ** -23))
    c = np.float32(256 + 2 ** -15)
    assert ref.fma32(a, b, c) == np.float32(256 + 2 ** -15)
    assert ref.fma32(-a, b, -c) == np.float32(-(256 + 2 ** -15))


# rows, cols, batch: a 4-row tile and single rows; a 512-column block and a
# tail; vector groups of 8 and 1; one vector given as a 1-D x.
SHAPES = [(6, 600, 9), (5, 17, 1), (1, 64, None), (13, 1024, 3)]


@pytest.mark.parametrize("rows,cols,batch", SHAPES)
@pytest.mark.parametrize("threads", [0, 1, 3])
def test_bf16_rows(rng, rows, cols, batch, threads):
    w = ref.random_bf16(rng, (rows, cols))
    x = ref.random_f32(rng, (cols,) if batch is None else (batch, cols))
    same_bits(qel.gemv_bf16_rows(w, x, threads=threads), ref.product(ref.widen_bf16(w), x))


@pytest.mark.parametrize("rows,cols,batch", [(6, 544, 9), (1, 32, None), (9, 64, 2)])
def test_mxfp4_rows_both_layouts(rng, rows, cols, batch):
    codes, scales = ref.random_mxfp4(rng, rows, cols)
    x = ref.random_f32(rng, (cols,) if batch is None else (batch, cols))
    want = ref.product(ref.mxfp4_native(codes, scales), x)
    same_bits(qel.gemv_mxfp4_rows(codes, scales, x, threads=2), want)
    blocks = ref.native_to_ggml(codes, scales)
    same_bits(qel.gemv_mxfp4_ggml_rows(blocks, x, threads=0), want)
    same_bits(qel.gemv_mxfp4_ggml_rows(blocks.reshape(rows, -1), x, threads=1), want)


# rows, cols, table entries in use: exceptions in a 512-column panel and its
# 1-column tail; an odd cols, whose rows start on a high nibble; and a
# matrix whose high bytes all fit the table, passed with no exception list.
@pytest.mark.parametrize("rows,cols,used", [(6, 513, 16), (5, 3, 2), (4, 96, 16)])
def test_p12_rows(rng, rows, cols, used):
    if rows == 4:
        w = rng.choice(np.array([0x3F80, 0xBF80, 0x4000, 0x3F00], np.uint16), (rows, cols))
    else:
        w = ref.random_bf16(rng, (rows, cols))
        w[::2, ::7] ^= np.uint16(0x3000)  # rare high bytes
    low, codes, table, exc_pos, exc_high = ref.p12_pack(w, used)
    assert (ref.p12_unpack(low, codes, table, exc_pos, exc_high) == w).all()
    x = ref.random_f32(rng, (2, cols))
    want = ref.product(ref.widen_bf16(w), x)
    if rows == 4:
        assert len(exc_pos) == 0
        same_bits(qel.gemv_p12_rows(low, codes, table, None, None, x, threads=2), want)
    else:
        assert len(exc_pos) > 0
    same_bits(qel.gemv_p12_rows(low, codes, table, exc_pos, exc_high, x, threads=2), want)


def test_groups_equal_single_products(rng):
    shapes = [(3, 64, 2), (5, 96, 1), (100, 32, 3)]
    bf16 = []
    for rows, cols, batch in shapes:
        bf16.append((ref.random_bf16(rng, (rows, cols)), ref.random_f32(rng, (batch, cols))))
    outs = qel.gemv_bf16_group(bf16, threads=4)
    for (w, x), y in zip(bf16, outs):
        same_bits(y, ref.product(ref.widen_bf16(w), x))

    native, ggml, wants = [], [], []
    shared_x = ref.random_f32(rng, (2, 64))
    for rows in (4, 1, 7):
        codes, scales = ref.random_mxfp4(rng, rows, 64)
        native.append((codes, scales, shared_x))
        ggml.append((ref.native_to_ggml(codes, scales), shared_x, np.full((2, rows), np.nan,
                                                                         np.float32)))
        wants.append(ref.product(ref.mxfp4_native(codes, scales), shared_x))
    for y, want in zip(qel.gemv_mxfp4_group(native, threads=1), wants):
        same_bits(y, want)
    outs = qel.gemv_mxfp4_ggml_group(ggml, threads=0)
    for (_, _, out), y, want in zip(ggml, outs, wants):
        assert y is out
        same_bits(y, want)


def test_output_given_is_overwritten_and_returned(rng):
    w = ref.random_bf16(rng, (8, 48))
    x = ref.random_f32(rng, (3, 48))
    out = np.full((3, 8), np.nan, np.float32)
    assert qel.gemv_bf16_rows(w, x, out=out) is out
    same_bits(out, ref.product(ref.widen_bf16(w), x))


def test_library_reads_the_callers_weights_in_place(rng, spy):
    w = ref.random_bf16(rng, (8, 64))
    x = ref.random_f32(rng, 64)
    y1 = qel.gemv_bf16_rows(w, x)
    w[3] = ref.random_bf16(rng, 64)  # in place, the same array
    y2 = qel.gemv_bf16_rows(w, x)
    changed = np.nonzero(y1 != y2)[0]
    assert list(changed) == [3]
    same_bits(y2, ref.product(ref.widen_bf16(w), x))
    # What the library received is the address of the caller's array.
    (name, args), _ = spy.calls
    assert name == "qel_gemv_bf16_rows"
    assert ctypes.addressof(args[0]) == w.ctypes.data
    assert ctypes.addressof(args[3]) == x.ctypes.data


def test_read_only_mapped_weights_are_read_where_they_lie(rng, tmp_path, spy):
    w = ref.random_bf16(rng, (16, 128))
    path = tmp_path / "weights.bin"
    w.tofile(path)
    mapped = np.memmap(path, dtype=np.uint16, mode="r", shape=w.shape)
    x = ref.random_f32(rng, 128)
    same_bits(qel.gemv_bf16_rows(mapped, x), ref.product(ref.widen_bf16(w), x))
    assert ctypes.addressof(spy.calls[0][1][0]) == mapped.ctypes.data
    del mapped
