import os
import pathlib

import pytest

from acme_network import scratch_network

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("DRELM_BUILD_DIR", ROOT / "build" / "release"))


@pytest.fixture(scope="session")
def drelm_acme(build_dir) -> pathlib.Path:
    exe = build_dir / "drelm-acme"
    assert exe.exists(), f"build the project first: {exe} is missing"
    return exe


@pytest.fixture
def net(request):
    """The server's and the clients' network namespaces, on a scratch directory named for the test
    file."""
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    name = request.module.__name__.rpartition(".")[2].removeprefix("test_").replace("_", "-")
    with scratch_network(f"drelm-{name}-") as network:
        yield network
