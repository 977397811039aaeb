"""What the HTTPS load drivers share: the built `drelm-acme` started in the black-box tests' network
namespaces on a scratch state from scripts/prepare_run_state.sh (no rate limit), their common
options, and h2load (HTTP/2, one connection per client) run from the client namespace."""
import argparse
import contextlib
import dataclasses
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from acme_network import SERVER_NAME, AcmeNetwork, run, scratch_network, wait_for_https  # noqa: E402

BASE = f"https://{SERVER_NAME}"


def run_options(description):
    """--exe, --seconds per run and --clients (a comma-separated list of concurrencies)."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=str(ROOT / "build" / "release" / "drelm-acme"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--clients", default="1,8,64")
    return parser


@dataclasses.dataclass
class LoadServer:
    net: AcmeNetwork
    state: pathlib.Path
    root: pathlib.Path  # the root CA certificate the server's TLS certificate chains to
    process: subprocess.Popen

    @property
    def scratch(self) -> pathlib.Path:
        return self.net.scratch


@contextlib.contextmanager
def load_server(prefix, exe, server_args=(), env=None, before_start=None, tag_suffix=""):
    """The server on port 443 of the server namespace, once it answers the directory over HTTPS.
    `before_start(state)` may add to the prepared state; `env` is added to this environment."""
    with scratch_network(prefix, tag_suffix) as net:
        state = net.scratch / "state"
        run(["bash", str(ROOT / "scripts" / "prepare_run_state.sh"), str(state),
             f"DNS:{SERVER_NAME},IP:{net.server.address}"])
        if before_start is not None:
            before_start(state)
        process = net.spawn(net.server, [str(exe), "--state-dir", str(state), "--host", "0.0.0.0", "--port", "443",
                                         "--external-url", BASE, "--no-rate-limit", *server_args], "server",
                            env=dict(os.environ, NO_COLOR="1", **(env or {})))
        root = state / "ca" / "root.crt"
        wait_for_https(net.client, f"{BASE}/directory", root, process=process)
        yield LoadServer(net, state, root, process)


def h2load(server, path, body, headers, clients, seconds):
    """POSTs the file `body` to `path` from `clients` connections for `seconds`: the requests per
    second and the counts of (2xx, 3xx, 4xx, 5xx) replies."""
    args = ["h2load", "-D", str(seconds), "-c", str(clients), "-m", "1", "-t", str(min(clients, 4)), "-d", str(body)]
    for header in headers:
        args += ["-H", header]
    out = server.net.client.run([*args, BASE + path], env=dict(os.environ, SSL_CERT_FILE=str(server.root)))
    rate = float(re.search(r"finished in [^,]+, ([0-9.]+) req/s", out.stdout).group(1))
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out.stdout).groups()
    return rate, tuple(map(int, codes))
