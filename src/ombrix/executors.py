"""Where ``ombrix.build_map`` runs its tasks: a local process pool, any ``concurrent.futures.Executor``, or a
``dask.distributed.Client``, behind one small interface (submit, then results as they complete).

Tasks are plain module-level functions of picklable arguments (paths, clouds, numbers), so every backend can
ship them. With Dask, a task's inputs may be futures of earlier tasks: they stay on the workers.
"""
from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
from typing import Any, Callable, Iterable


def _is_dask_client(obj) -> bool:
    return type(obj).__name__ == "Client" and type(obj).__module__.split(".")[0] == "distributed"


def local_workers() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return max(1, os.cpu_count() or 1)


class Runner:
    """submit(fn, *args) -> handle; wait(handles) yields (handle, value) as each finishes; close()."""

    def __init__(self, executor=None, workers: int | None = None):
        self._own = None
        if executor is None:
            # forkserver: workers start from a clean process (no inherited threads or locks), ombrix preloaded.
            ctx = multiprocessing.get_context("forkserver")
            ctx.set_forkserver_preload(["ombrix"])
            executor = self._own = cf.ProcessPoolExecutor(max_workers=workers or local_workers(), mp_context=ctx)
        self.dask = _is_dask_client(executor)
        if not self.dask and not isinstance(executor, cf.Executor):
            raise TypeError("executor must be a concurrent.futures.Executor or a dask.distributed.Client, "
                            f"not {type(executor).__name__}")
        self.executor = executor

    def submit(self, fn: Callable, *args: Any, key: str | None = None):
        if self.dask:
            return self.executor.submit(fn, *args, pure=False, key=key)
        # a concurrent.futures task gets values: resolve handles of earlier tasks here
        return self.executor.submit(fn, *[a.result() if isinstance(a, cf.Future) else a for a in args])

    def wait(self, handles: Iterable):
        handles = list(handles)
        if self.dask:
            from distributed import as_completed

            for fut in as_completed(handles):
                yield fut, fut.result()
        else:
            for fut in cf.as_completed(handles):
                yield fut, fut.result()

    def value(self, handle):
        return handle.result()

    def close(self):
        if self._own is not None:
            self._own.shutdown(wait=True, cancel_futures=True)
            self._own = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is not None and self._own is not None:
            self._own.shutdown(wait=False, cancel_futures=True)
            self._own = None
        self.close()
