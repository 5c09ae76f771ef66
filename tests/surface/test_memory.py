"""An image whose working copy cannot be allocated raises MemoryError, cleanly and
repeatedly, and the process goes on working.

The calls run in a child interpreter whose address space is capped a little
above what it already uses, so that no allocator, however it obtains memory
and whatever the machine's overcommit policy, can serve the working copy. The
inputs are zero-stride views of one pixel, so they cost no memory themselves.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from helpers import child_env

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits as on Linux")

CHILD = textwrap.dedent(
    """
    import gc, os, resource, sys, tracemalloc
    import numpy as np
    from helpers import two_tone
    from varnelle import monochrome

    small = two_tone(64, 48)
    expected = monochrome(small)
    assert not np.array_equal(expected, small)  # remapped: the engine ran

    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    # Room for ordinary work, far less than any of the images below needs.
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (512 << 20), resource.RLIM_INFINITY))

    pixel = np.array([[[90, 95, 100]]], np.uint8)
    for h, w in [(2**15, 2**15), (2**20, 2**20), (2**30, 3)]:
        img = np.broadcast_to(pixel, (h, w, 3))
        refs = sys.getrefcount(img)

        def fail():
            try:
                monochrome(img, blur_n=0)
            except MemoryError as error:
                assert type(error) is MemoryError, type(error)
            else:
                raise SystemExit(f"{h}x{w}: no MemoryError")

        fail()
        tracemalloc.start()
        for attempt in range(200):
            fail()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        assert grown < 200 * 4, f"{grown} bytes left behind by 200 failed calls"
        assert sys.getrefcount(img) == refs
        # Right after the failure, the same process still works, limits unchanged.
        assert np.array_equal(monochrome(small), expected)
        assert np.array_equal(monochrome(np.ascontiguousarray(img[:100, :3])), monochrome(img[:100, :3]))
    print("ok")
    """
)


def test_unallocatable_image_raises_memory_error_and_the_process_goes_on():
    # Under AddressSanitizer: an allocation it cannot serve returns null instead of aborting.
    env = child_env("allocator_may_return_null=1")
    result = subprocess.run(
        [sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=240, env=env
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]
