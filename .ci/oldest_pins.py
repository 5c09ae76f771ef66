"""The oldest versions pyproject.toml allows, read from it, as pip files.

    python3 .ci/oldest_pins.py CONSTRAINTS TEST_REQUIREMENTS

CONSTRAINTS pins every runtime dependency to its floor (``name>=X`` becomes
``name==X``); a dependency without a plain ``>=`` floor is an error, so a floor
written another way cannot slip past the oldest-dependencies job. TEST_REQUIREMENTS
is the ``test`` extra, with the floors that cannot hold beside those pins widened
(named below, with the reason).
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # Python 3.10
    import tomli as tomllib  # type: ignore[no-redef]

ROOT = Path(__file__).resolve().parent.parent

# Test tools whose own floor needs newer dependencies than the pins: the oldest job
# takes the newest release that installs beside the pins instead.
WIDENED = {
    # scikit-image 0.22 needs NumPy 1.22; 0.21 ships the same sample pictures.
    "scikit-image": "scikit-image",
}

_FLOOR = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^\]]*\])?\s*>=\s*([0-9][0-9A-Za-z.]*)$")


def _name(requirement: str) -> str:
    match = re.match(r"^[A-Za-z0-9][A-Za-z0-9._-]*", requirement)
    if not match:
        raise SystemExit(f"oldest_pins: cannot read the requirement {requirement!r}")
    return match.group(0).lower().replace("_", "-")


def pins(project: dict[str, object]) -> list[str]:
    out = []
    for requirement in project["dependencies"]:  # type: ignore[attr-defined]
        match = _FLOOR.match(requirement.strip())
        if not match:
            raise SystemExit(
                f"oldest_pins: {requirement!r} has no plain '>=' floor to pin"
            )
        out.append(f"{match.group(1)}=={match.group(3)}")
    return out


def test_requirements(project: dict[str, object]) -> list[str]:
    extras = project["optional-dependencies"]  # type: ignore[index]
    return [WIDENED.get(_name(r), r) for r in extras["test"]]


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    Path(argv[1]).write_text("".join(p + "\n" for p in pins(project)), encoding="utf-8")
    Path(argv[2]).write_text("".join(r + "\n" for r in test_requirements(project)), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
