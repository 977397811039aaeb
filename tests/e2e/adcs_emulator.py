"""An AD CS host for the WinRM stand-in: answers the Windows CA signer's PowerShell scripts.

It reads each decoded script the way the Windows host would run it: the connectivity test
prints its "WinRM OK:" line; the CA-certificate export finds the CA by thumbprint or by the CN
of its subject and prints it as PEM with Windows line ends; a submission must carry the config
string, the template attribute, -rpc and a `finally` that removes its files, and its quoted
base64 request is signed with `openssl x509 -req` (certreq-style output, "Taken Under
Submission" for a CA that holds requests, resubmitted only when the script says so); a
retrieval prints the certificate from a PEM or a DER file. A script that stops with
Write-Error ends with exit status 1 and the error as CLIXML, as PowerShell does.

What the CA does is read, for every script, from `control.json` in its directory:
  {"issue": "as_asked" | "other_key" | "extra_san", "pending": bool, "file_form": "pem" | "der",
   "silent": bool}

As a program it serves the stand-in with this host, writing the port to --port-file and, after
every shell closes, the largest number of shells open at once to PORT_FILE.stats:

    python3 adcs_emulator.py --dir DIR --cert server.pem --key server.key --port-file PATH
        [--user NAME --password TEXT] [--client-ca ca.pem] --config-string "HOST\\CA" [--template T]
"""
import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winrm_standin import WinRmStandin, clixml_error  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def base64_lines(der):
    """[Convert]::ToBase64String with InsertLineBreaks: 76 characters a line, CRLF between."""
    text = base64.b64encode(der).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def stop_with(message):
    return "", clixml_error(message), 1


class AdcsHost:
    def __init__(self, directory, config_string, template="WebServer"):
        self.dir = directory
        self.config_string = config_string
        self.template = template
        self.lock = threading.Lock()
        self.next_id = 41
        self.requests = {}  # id -> {"csr": path, "issued": bool}
        self.resubmitted = []
        self.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                 "-out ca.pem -days 30 -subj '/DC=corp/O=Corp/CN=Corp Issuing CA'")
        self.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key "
                 "-out other.csr -subj '/CN=other'")
        with open(self.path("ca.pem"), "rb") as f:
            self.ca = x509.load_pem_x509_certificate(f.read())

    def path(self, name):
        return os.path.join(self.dir, name)

    def run(self, command):
        subprocess.run(command, shell=True, cwd=self.dir, check=True, capture_output=True)

    def control(self):
        try:
            with open(self.path("control.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    # ---- the scripts ----
    def __call__(self, script):
        control = self.control()
        if control.get("silent"):
            return None
        if "$ErrorActionPreference = 'Stop'" not in script:
            return stop_with("script does not stop on errors")
        if "WinRM OK:" in script:
            return "WinRM OK: CA01 (PowerShell 5.1.17763.316)\r\n", "", 0
        if "Cert:\\LocalMachine\\My" in script:
            return self.ca_certificate(script)
        if "'-Submit'" in script:
            return self.submit(script, control)
        if "'-Retrieve'" in script:
            return self.retrieve(script, control)
        return stop_with("unknown script")

    def ca_certificate(self, script):
        der = self.ca.public_bytes(serialization.Encoding.DER)
        by_thumbprint = re.search(r"\$_\.Thumbprint -eq '([0-9A-F]{40})'", script)
        by_cn = re.search(r"\(\$_\.Subject -split ','\)\[0\]\.Trim\(\) -eq 'CN=([^']*)'", script)
        if by_thumbprint:
            found = by_thumbprint.group(1) == hashlib.sha1(der).hexdigest().upper()
        elif by_cn:
            cn = self.ca.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)[0].value
            found = by_cn.group(1) == cn
        else:
            return stop_with("no selector")
        if not found:
            return stop_with("CA certificate not found in LocalMachine cert stores (My, Root, CA)")
        pem = "-----BEGIN CERTIFICATE-----\r\n" + base64_lines(der) + "\r\n-----END CERTIFICATE-----\r\n"
        return pem, "", 0

    def checked_config(self, script):
        return "'-config', '\"%s\"'" % self.config_string in script and "'-rpc'" in script and \
            "} finally {" in script and "Remove-Item" in script

    def submit(self, script, control):
        if not self.checked_config(script):
            return stop_with("certreq failed (exit 2): wrong config string, -rpc or cleanup")
        if "'\"CertificateTemplate:%s\"'" % self.template not in script:
            return stop_with("certreq failed (exit 2): Certificate template not found")
        quoted = re.search(r"FromBase64String\('([A-Za-z0-9+/=]*)'\)", script)
        if not quoted:
            return stop_with("no request")
        with self.lock:
            self.next_id += 1
            request_id = self.next_id
        csr_path = self.path("req-%d.csr" % request_id)
        with open(csr_path, "wb") as f:
            f.write(base64.b64decode(quoted.group(1)))
        pending = bool(control.get("pending"))
        self.requests[request_id] = {"csr": csr_path, "issued": not pending}
        if pending:
            result = 'RequestId: %d\r\nRequestId: "%d"\r\nCertificate request is pending: Taken Under Submission ' \
                     '(0)\r\n' % (request_id, request_id)
        else:
            result = 'RequestId: %d\r\nRequestId: "%d"\r\nCertificate retrieved(Issued) Issued\r\n' % (
                request_id, request_id)
        # The script's own reading of certreq's output.
        found = re.search(r'RequestId[:\s]*"?(\d+)"?', result)
        if found and "certutil -resubmit $reqId" in script and \
                re.search("pending|Taken Under Submission", result, re.IGNORECASE):
            self.requests[request_id]["issued"] = True
            self.resubmitted.append(request_id)
        return found.group(1) + "\r\n", "", 0

    def retrieve(self, script, control):
        if not self.checked_config(script):
            return stop_with("certreq retrieve failed (exit 2): wrong config string, -rpc or cleanup")
        found = re.search(r"'\"(\d+)\"', \$certFile", script)
        request = self.requests.get(int(found.group(1))) if found else None
        if request is None:
            return stop_with("certreq retrieve failed (exit -2146233087): Request not found")
        if not request["issued"]:
            return stop_with("Certificate retrieval failed \u2014 no file created: Taken Under Submission")
        request_id = int(found.group(1))
        csr = request["csr"] if control.get("issue") != "other_key" else self.path("other.csr")
        with open(request["csr"], "rb") as f:
            asked = x509.load_pem_x509_csr(f.read())
        try:
            names = asked.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            dns = ["DNS:" + n for n in names.get_values_for_type(x509.DNSName)]
        except x509.ExtensionNotFound:
            dns = []
        if control.get("issue") == "extra_san":
            dns.append("DNS:extra.example")
        ext = self.path("ext-%d.cnf" % request_id)
        with open(ext, "w") as f:
            f.write(("subjectAltName=" + ",".join(dns) + "\n") if dns else "")
        out = self.path("cert-%d.pem" % request_id)
        self.run("openssl x509 -req -in %s -CA ca.pem -CAkey ca.key -set_serial %d -days 7 -extfile %s -out %s"
                 % (csr, 1000 + request_id, ext, out))
        with open(out) as f:
            pem = f.read()
        if control.get("file_form") == "der":
            der = x509.load_pem_x509_certificate(pem.encode()).public_bytes(serialization.Encoding.DER)
            return ("-----BEGIN CERTIFICATE-----\r\n" + base64_lines(der) + "\r\n-----END CERTIFICATE-----\r\n",
                    "", 0)
        return crlf(pem) + "\r\n", "", 0


class CountingStandin(WinRmStandin):
    """The stand-in that also writes, whenever a shell closes, the most shells open at once."""

    def __init__(self, stats_path, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stats_path = stats_path

    def delete(self, shell_id):
        super().delete(shell_id)
        # Under the lock: two shells closing at once would otherwise share the temporary, and the
        # second rename would fail the second Delete.
        with self.lock:
            with open(self.stats_path + ".tmp", "w") as f:
                json.dump({"most_open_shells": self.most_open_shells, "scripts": len(self.scripts)}, f)
            os.replace(self.stats_path + ".tmp", self.stats_path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--client-ca")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--config-string", required=True)
    parser.add_argument("--template", default="WebServer")
    args = parser.parse_args()
    host = AdcsHost(args.dir, args.config_string, args.template)
    standin = CountingStandin(args.port_file + ".stats", args.cert, args.key, args.user, args.password,
                              args.client_ca, answer=host)
    port = standin.start()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
