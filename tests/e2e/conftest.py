import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("DRELM_BUILD_DIR", ROOT / "build" / "release"))


@pytest.fixture(scope="session")
def drelm_acme(build_dir) -> pathlib.Path:
    exe = build_dir / "drelm-acme"
    assert exe.exists(), f"build the project first: {exe} is missing"
    return exe
