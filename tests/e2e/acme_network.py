"""Two network namespaces joined by a veth pair on a private /30, with no other route: the server
in one (with its own port 80), the ACME clients and their port-80/443 responders in the other.
pebble-challtestsrv in the client namespace answers DNS (A, TXT, CAA) for the server's
validation; the clients find the server by a name in their own hosts file (`ip netns exec`
mounts /etc/netns/NAME/hosts over /etc/hosts for every command it runs)."""
import contextlib
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

SERVER_NAME = "acme.test"
DNS_PORT = 8053
MANAGEMENT_PORT = 8055


def run(args, check=True, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    result = subprocess.run(args, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} exited {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result


def read_head(path):
    """The status and header fields (lower-case names; the last value of each) of the last reply
    in a header file written by `curl -D`."""
    fields, status = {}, None
    for line in pathlib.Path(path).read_text(errors="replace").splitlines():
        if line.startswith("HTTP/"):
            status, fields = int(line.split()[1]), {}
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
    return status, fields


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Namespace:
    def __init__(self, name, address, peer_address):
        self.name = name
        self.address = address
        self.peer_address = peer_address
        self.etc = pathlib.Path("/etc/netns") / name

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, args, **kwargs):
        return run(self.command(args), **kwargs)

    def popen(self, args, log_path, env=None):
        log = open(log_path, "wb")
        return subprocess.Popen(self.command(args), stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)

    def write_hosts(self, entries):
        lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost"] + [f"{ip}\t{name}" for name, ip in entries.items()]
        (self.etc / "hosts").write_text("\n".join(lines) + "\n")


class AcmeNetwork:
    """The two namespaces; `close()` removes both and everything started in them."""

    def __init__(self, scratch: pathlib.Path, tag_suffix: str = ""):
        # A test that runs two networks at once gives the second a suffix of its own.
        tag = f"{os.getpid() % 10000}{tag_suffix}"
        octet = os.getpid() % 250 + 1
        subnet = f"10.213.{octet}"
        self.server = Namespace(f"drelm-s{tag}", f"{subnet}.1", f"{subnet}.2")
        self.client = Namespace(f"drelm-c{tag}", f"{subnet}.2", f"{subnet}.1")
        self.scratch = scratch
        self.processes = []
        for ns in (self.server, self.client):
            run(["ip", "netns", "del", ns.name], check=False)
            run(["ip", "netns", "add", ns.name])
            ns.etc.mkdir(parents=True, exist_ok=True)
            (ns.etc / "resolv.conf").write_text("nameserver 127.0.0.1\n")
            ns.run(["ip", "link", "set", "lo", "up"])
        veth_server, veth_client = f"vs{tag}", f"vc{tag}"
        run(["ip", "link", "add", veth_server, "netns", self.server.name, "type", "veth",
             "peer", "name", veth_client, "netns", self.client.name])
        for ns, dev in ((self.server, veth_server), (self.client, veth_client)):
            ns.run(["ip", "addr", "add", f"{ns.address}/30", "dev", dev])
            ns.run(["ip", "link", "set", dev, "up"])
        self.client.write_hosts({SERVER_NAME: self.server.address})
        self.server_hosts = {}
        self.server.write_hosts(self.server_hosts)
        self.start_challtestsrv()

    def spawn(self, ns, args, name, env=None):
        process = ns.popen(args, self.scratch / f"{name}.log", env=env)
        self.processes.append(process)
        return process

    def start_challtestsrv(self):
        # Names resolve to the client by default, where the clients' own responders listen; its
        # HTTP-01 and TLS-ALPN-01 responders stay off so that ports 80 and 443 are the clients'.
        self.challtestsrv = self.spawn(self.client, [
            "pebble-challtestsrv", "-dns01", f":{DNS_PORT}", "-management", f"127.0.0.1:{MANAGEMENT_PORT}",
            "-http01", "", "-https01", "", "-tlsalpn01", "", "-defaultIPv4", self.client.address,
            "-defaultIPv6", ""], "challtestsrv")
        wait_for(lambda: self.client.run(["bash", "-c", f"echo > /dev/tcp/127.0.0.1/{MANAGEMENT_PORT}"],
                                         check=False).returncode == 0, 20, "pebble-challtestsrv")

    @property
    def dns_server(self):
        return f"{self.client.address}:{DNS_PORT}"

    def manage(self, path, body):
        """One call of pebble-challtestsrv's management interface, from the client namespace."""
        self.client.run(["curl", "-sS", "--fail", "-X", "POST", "-d", json.dumps(body),
                         f"http://127.0.0.1:{MANAGEMENT_PORT}{path}"])

    def resolve_to_server(self, name):
        """`name` answers with the server's address: its challenge files are the server's own."""
        self.manage("/add-a", {"host": name.rstrip(".") + ".", "addresses": [self.server.address]})

    def name_on_client_for_system_resolver(self, name):
        """TLS-ALPN-01 connects through the system resolver, not the configured DNS server: the
        server's own hosts file names the client for it."""
        self.server_hosts[name] = self.client.address
        self.server.write_hosts(self.server_hosts)

    def close(self):
        for process in reversed(self.processes):
            stop(process)
        for ns in (self.server, self.client):
            run(["ip", "netns", "del", ns.name], check=False)
            shutil.rmtree(ns.etc, ignore_errors=True)


@contextlib.contextmanager
def scratch_network(prefix, tag_suffix=""):
    """The two namespaces around a fresh scratch directory (open to the server's user); on leaving,
    everything started in them is stopped and both are removed."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        os.chmod(scratch, 0o755)
        network = AcmeNetwork(scratch, tag_suffix)
        try:
            yield network
        finally:
            network.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def stop(process, sig=signal.SIGTERM, seconds=10):
    if process.poll() is not None:
        return process.returncode
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        return process.wait()


class PostgresCluster:
    """A throw-away cluster inside the server's namespace, on its loopback."""

    PORT = 55432

    def __init__(self, ns: Namespace, scratch: pathlib.Path, schema: pathlib.Path):
        self.ns = ns
        self.dir = scratch / "pg"
        self.dir.mkdir()
        shutil.chown(self.dir, "postgres", "postgres")
        self.bin = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin"))[-1]
        data = self.dir / "data"
        self.as_postgres([self.bin / "initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                          "--locale=C", "--no-sync"])
        options = f"-p {self.PORT} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off"
        self.as_postgres([self.bin / "pg_ctl", "-D", data, "-l", self.dir / "server.log", "-o", options, "-w",
                          "-t", "60", "start"])
        self.data = data
        self.psql("CREATE DATABASE drelm", database="postgres")
        self.as_postgres(["psql", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(self.PORT), "-U",
                          "postgres", "-d", "drelm", "-f", schema])

    def as_postgres(self, args):
        return self.ns.run(["runuser", "-u", "postgres", "--", *map(str, args)])

    @property
    def url(self):
        return f"postgresql://postgres@127.0.0.1:{self.PORT}/drelm"

    def psql(self, sql, database="drelm"):
        out = self.as_postgres(["psql", "-qAt", "-h", "127.0.0.1", "-p", str(self.PORT), "-U", "postgres",
                                "-d", database, "-c", sql])
        return out.stdout.strip()

    def stop(self):
        self.as_postgres([self.bin / "pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop"])


def free_port_in(ns: Namespace):
    out = ns.run(["python3", "-c", "import socket; s=socket.socket(); s.bind(('0.0.0.0',0)); print(s.getsockname()[1])"])
    return int(out.stdout)


def wait_for_https(ns: Namespace, url, ca_file, seconds=60, process=None):
    def up():
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the server exited with status {process.returncode}")
        return ns.run(["curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", str(ca_file), url],
                      check=False).returncode == 0
    wait_for(up, seconds, url)
