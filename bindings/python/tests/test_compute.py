"""Attention, the delta step and the sampler through the binding.

Attention and the delta step are held against float64 computations: within
1e-5 of the largest magnitude of the compared array plus 1e-4 relative (the
library's float32 arithmetic and its polynomial exponential stay far
inside that on these sizes)."""

import numpy as np
import pytest

import qel_native as qel
import reference as ref


def close(got, want, what):
    want = np.asarray(want, np.float64)
    tol = 1e-5 * np.abs(want).max() + 1e-4 * np.abs(want)
    worst = np.argmax(np.abs(got - want) - tol)
    assert np.all(np.abs(got - want) <= tol), \
        f"{what}: index {np.unravel_index(worst, want.shape)}: {got.flat[worst]} vs {want.flat[worst]}"


@pytest.mark.parametrize("threads", [1, 0, 4])
def test_attention_over_a_slice_of_a_longer_cache(rng, threads):
    # 4 query heads on 2 cache heads; the cache holds 300 positions, 200 used.
    n_heads, n_kv, head_dim, max_pos, n_pos = 4, 2, 40, 300, 200
    q = ref.random_f32(rng, (n_heads, head_dim))
    k = ref.random_f32(rng, (n_kv, max_pos, head_dim))
    v = ref.random_f32(rng, (n_kv, max_pos, head_dim))
    scale = 1 / np.sqrt(head_dim)
    want = ref.attention(q, k[:, :n_pos], v[:, :n_pos], scale)
    out = qel.attn_decode_f32(q, k[:, :n_pos], v[:, :n_pos], scale, threads=threads)
    close(out, want, "f32 cache")

    kb = ref.random_bf16(rng, (n_kv, max_pos, head_dim))
    vb = ref.random_bf16(rng, (n_kv, n_pos, head_dim))  # a dense cache beside a strided one
    want = ref.attention(q, ref.widen_bf16(kb)[:, :n_pos], ref.widen_bf16(vb), scale)
    close(qel.attn_decode_bf16(q, kb[:, :n_pos], vb, scale, threads=threads), want, "bf16 cache")


def test_delta_step_updates_the_callers_buffers(rng):
    layer = ref.delta_layer(rng, k_heads=2, v_heads=4, key_dim=24, value_dim=20, kernel=4)
    qkv_want, window_want, state_want, out_want = ref.delta_step(layer)
    args = {k: v for k, v in layer.items() if k != "k_heads"}
    qkv, conv_state, state = args["qkv"], args["conv_state"], args["state"]
    out = qel.delta_step(**args, threads=2)
    assert out.shape == (4, 20) and args["qkv"] is qkv and args["state"] is state
    # The window shifts by one and takes the input: exact.
    assert (conv_state == window_want.astype(np.float32)).all()
    close(qkv, qkv_want, "qkv (overwritten with the activated channels)")
    close(state, state_want, "state")
    close(out, out_want, "out")


def test_delta_step_is_the_same_at_every_thread_count(rng):
    layer = ref.delta_layer(rng, k_heads=4, v_heads=8, key_dim=16, value_dim=8, kernel=3)
    del layer["k_heads"]
    results = []
    for threads in (1, 2, 0):
        args = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in layer.items()}
        out = qel.delta_step(**args, threads=threads)
        results.append([out, args["qkv"], args["conv_state"], args["state"]])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert (a.view(np.uint32) == b.view(np.uint32)).all()


def test_sampler_greedy_and_cut_to_the_maximum(rng):
    logits = ref.random_f32(rng, (6, 500), 3.0)
    logits[2, 17] = np.nan  # never chosen
    logits[2, 100] = np.nanmax(logits[2]) + 1
    logits[4, 10] = logits[4, 200] = np.float32(50)  # the first of equal maxima
    seeds = np.arange(6, dtype=np.uint64) * np.uint64(977)
    want = np.nanargmax(logits, axis=1)
    assert want[4] == 10
    for temperature, top_k, top_p in [(0.0, 0, 1.0), (-1.0, 5, 0.5), (0.7, 1, 1.0)]:
        # One survivor per row: not in row 4 (a tie) nor in row 2, whose NaN
        # holds the largest key (and never wins: that row yields 0).
        if top_k == 1:
            rows = [0, 1, 3, 5]
            got = qel.sample_pick(logits[rows], seeds[rows], temperature, top_k, top_p)
            assert (got == want[rows]).all()
        else:
            got = qel.sample_pick(logits, seeds, temperature, top_k, top_p)
            assert got.dtype == np.int32 and (got == want).all()
    # top_p 0: only the largest survives, whatever the seed.
    assert qel.sample_pick(logits[0], 123, 1.5, top_p=0.0) == want[0]


def test_sampler_draw_matches_the_seeded_gumbel_pick(rng):
    rows, vocab = 32, 400
    logits = ref.random_f32(rng, (rows, vocab), 2.0)
    seeds = rng.integers(0, 2 ** 63, rows, dtype=np.uint64) * np.uint64(2) + np.uint64(1)
    got = qel.sample_pick(logits, seeds, 0.8, top_k=40, threads=0)
    checked = 0
    for r in range(rows):
        token, margin = ref.sample_draw(logits[r], int(seeds[r]), 0.8, 40)
        if margin > 1e-3:  # float32 noise cannot reorder these
            assert got[r] == token, f"row {r}"
            checked += 1
    assert checked >= rows - 2
    # A pure function of row, seed and parameters: one row at a time, or on
    # one thread, gives the same tokens; another seed gives others.
    assert (qel.sample_pick(logits, seeds, 0.8, top_k=40, threads=1) == got).all()
    assert [qel.sample_pick(logits[r], int(seeds[r]), 0.8, top_k=40) for r in range(rows)] \
        == list(got)
    assert (qel.sample_pick(logits, seeds + np.uint64(1), 0.8, top_k=40) != got).any()


def test_sampler_top_k_above_two_to_the_31_keeps_all(rng):
    # top_k is 32 bits read as unsigned: 2^32 - 1 and -1 are the same value.
    logits = ref.random_f32(rng, (4, 50))
    seeds = np.arange(4, dtype=np.uint64)
    a = qel.sample_pick(logits, seeds, 1.0, top_k=(1 << 32) - 1)
    assert (a == qel.sample_pick(logits, seeds, 1.0, top_k=-1)).all()
    assert (a == qel.sample_pick(logits, seeds, 1.0, top_k=0)).all()
