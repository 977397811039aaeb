import os
import pathlib
import signal

import pytest

from acme_network import scratch_network


@pytest.fixture(autouse=True)
def interrupts_reach_spawned_programs():
    # An ignored SIGINT is inherited by every program a test starts, and one test's peer can leave
    # this process ignoring it: a Ctrl-C sent to the wizard would then be lost and the test wait
    # for an end that never comes. Each test starts from Python's own handler, which children do
    # not inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    yield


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
