"""Set-up for the whole suite: this folder on the import path (the shared helpers,
the input sources and the reference model live here), and the Hypothesis profiles.

Every ``@given`` test runs a fixed, derandomised budget by default, the same on
every run and suitable for every CI run; ``VARNELLE_HYPOTHESIS_PROFILE=thorough``
runs a long randomised search instead, and ``quick`` a fifth of the default
budget (the Python-version matrix, which repeats the main run's tests). The profile ``varnelle`` applies to every
test; a test with a budget of its own names it:
``@settings(settings.get_profile("varnelle-fuzz"))``.
"""

from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# A job started in the background by a script inherits Ctrl-C ignored, and the tool keeps
# an ignored Ctrl-C ignored (as it should for such a job). The tests of Ctrl-C need it
# delivered: the session gets Python's usual handler, which its children start from.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))

LEVELS = ("default", "thorough", "quick")

# Examples per test for each budget, in the default and in the thorough run.
BUDGETS = {
    "varnelle": (100, 1000),
    "varnelle-property": (300, 5000),
    "varnelle-fuzz": (1500, 20000),
}
# Every call runs several times slower under AddressSanitizer.
SANITIZED_MAX_EXAMPLES = 500


def _sanitized() -> bool:
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


def _register_profiles() -> None:
    try:
        from hypothesis import HealthCheck, settings
    except ImportError:  # the no-NumPy CI step runs the few tests it needs with pytest alone
        return
    level = os.environ.get("VARNELLE_HYPOTHESIS_PROFILE", "default")
    if level not in LEVELS:
        raise pytest.UsageError(f"VARNELLE_HYPOTHESIS_PROFILE must be one of {', '.join(LEVELS)}, not {level!r}")
    common: dict = {"deadline": None}
    if level != "thorough":
        common.update(derandomize=True, database=None)
    sanitized = _sanitized()
    for name, (default, thorough) in BUDGETS.items():
        examples = {"default": default, "thorough": thorough, "quick": max(1, default // 5)}[level]
        if sanitized:
            examples = min(examples, SANITIZED_MAX_EXAMPLES)
        checks = [HealthCheck.too_slow]
        if name == "varnelle-fuzz":  # its calls carry images of up to 40 x 40 pixels
            checks.append(HealthCheck.data_too_large)
        settings.register_profile(name, max_examples=examples, suppress_health_check=checks, **common)
    settings.load_profile("varnelle")


_register_profiles()
