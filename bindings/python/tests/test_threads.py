"""The binding from several Python threads and from a forked worker."""

import multiprocessing
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import qel_native as qel
import reference as ref


def test_calls_from_several_threads_equal_single_calls(rng):
    w = ref.random_bf16(rng, (96, 256))
    xs = [ref.random_f32(rng, (3, 256)) for _ in range(8)]
    q = ref.random_f32(rng, (4, 32))
    k = ref.random_f32(rng, (2, 100, 32))
    logits = ref.random_f32(rng, (4, 300))
    seeds = np.arange(4, dtype=np.uint64)
    # The attention result depends on the resolved thread count, so each
    # job keeps its own; products and the sampler are the same at any.
    jobs = [(i, [0, 1, 2, 5][i % 4]) for i in range(32)]

    def run(job):
        i, threads = job
        return (qel.gemv_bf16_rows(w, xs[i % 8], threads=threads),
                qel.attn_decode_f32(q, k, k, 0.2, threads=threads),
                qel.sample_pick(logits, seeds + np.uint64(i), 0.9, top_k=20, threads=threads))

    single = [run(job) for job in jobs]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(run, jobs))
    for a, b in zip(single, together):
        for x, y in zip(a, b):
            assert x.tobytes() == y.tobytes()


def test_the_gil_is_released_during_a_product():
    # One thread runs a product of 4 G multiply-adds on one worker (at least
    # 30 ms on any core); this thread counts meanwhile. Were the GIL held,
    # this thread could run only before the call and after it returns (the
    # worker may hand over the GIL before it reads the clock again), never in
    # the middle half of the call.
    w = np.full((4096, 4096), 0x3F80, np.uint16)  # bf16 1.0
    x = np.ones((256, 4096), np.float32)
    window = {}

    def long_call():
        window["start"] = time.perf_counter()
        qel.gemv_bf16_rows(w, x, threads=1)
        window["end"] = time.perf_counter()

    worker = threading.Thread(target=long_call)
    stamps = []
    worker.start()
    while worker.is_alive():
        stamps.append(time.perf_counter())
    worker.join()
    start, end = window["start"], window["end"]
    quarter = (end - start) / 4
    assert end - start > 0.02, f"a call of {(end - start) * 1e3:.1f} ms is too short to judge"
    middle = [t for t in stamps if start + quarter < t < end - quarter]
    assert len(middle) > 10, f"{len(middle)} counts in the middle half of a call of " \
                             f"{(end - start) * 1e3:.1f} ms"


def _child_product(w, x, queue):
    queue.put(qel.gemv_bf16_rows(w, x, threads=2))


def test_a_forked_worker_computes_after_the_parent_used_its_pools(rng):
    # The parent has started the library's worker threads; the child has
    # none of them. The child's parallel call must still finish.
    w = ref.random_bf16(rng, (64, 256))
    x = ref.random_f32(rng, (2, 256))
    want = qel.gemv_bf16_rows(w, x, threads=2)
    qel.gemv_bf16_rows(w, x, threads=0)
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_product, args=(w, x, queue))
    child.start()
    child.join(20)
    hung = child.is_alive()
    if hung:
        child.kill()
        child.join()
    assert not hung, "the forked worker hung in a parallel call"
    assert child.exitcode == 0
    assert queue.get(timeout=5).tobytes() == want.tobytes()
