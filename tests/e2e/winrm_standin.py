"""A WinRM service stand-in for tests: what pywinrm sends, answered the way a Windows host would.

It serves HTTPS (HTTP/1.1 keep-alive) under a certificate the test makes, and admits a client
by NTLM (401 with a challenge, then the NTLMv2 response checked against the password) or by a
client certificate under a CA the test names. It speaks the WS-Management shell operations that
pywinrm uses: Create (a shell), Command (decodes `powershell -encodedcommand`; a fault when the
command line is longer than 32,767 characters), Receive (base64 streams and the exit code; the
operation-timeout fault 2150858793 while a command stays silent), Signal and Delete.

What a script does is up to the test: `answer(script)` returns (stdout, stderr, exit_code) as
text, or None for a script that never finishes. As a program it serves a small default answer:

    python3 winrm_standin.py --cert server.pem --key server.key --port-file PATH
        [--user NAME --password TEXT] [--client-ca ca.pem]
"""
import argparse
import base64
import hashlib
import hmac
import os
import re
import ssl
import struct
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_COMMAND_LINE = 32767
SILENT_RECEIVE_SECONDS = 0.3
NS = {
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "w": "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd",
    "rsp": "http://schemas.microsoft.com/wbem/wsman/1/windows/shell",
}
ACTION_CREATE = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create"
ACTION_DELETE = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete"
SHELL = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/"
CERT_AUTH = "http://schemas.dmtf.org/wbem/wsman/1/wsman/secprofile/https/mutual"


def load_md4():
    """MD4 for NTLM: OpenSSL 3 keeps it in the legacy provider."""
    try:
        hashlib.new("md4")
    except ValueError:
        import ctypes
        import _hashlib
        load = ctypes.CDLL(_hashlib.__file__).OSSL_PROVIDER_load
        load.restype = ctypes.c_void_p
        load.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        load(None, b"default")
        load(None, b"legacy")


def default_answer(script):
    """Write-Output 'x' prints x; `exit N` ends with N; Write-Error writes CLIXML; Start-Sleep is silent."""
    if "Start-Sleep" in script:
        return None
    out = "".join(m + "\r\n" for m in re.findall(r"Write-Output '([^']*)'", script))
    err = ""
    code = 0
    for message in re.findall(r"Write-Error '([^']*)'", script):
        err += clixml_error(message)
        code = 1
    found = re.search(r"\bexit (\d+)", script)
    if found:
        code = int(found.group(1))
    return out, err, code


def clixml_error(message):
    text = message.replace("&", "&amp;").replace("<", "&lt;")
    return ('#< CLIXML\r\n<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/powershell/2004/04">'
            '<S S="Error">%s_x000D__x000A_</S></Objs>' % text)


class Ntlm:
    """The server side of NTLMv2: the challenge, and the check of the client's response."""
    FLAGS = 0xE2898215  # unicode, request target, NTLM, always sign, extended security, target info, version, 128, 56

    def __init__(self, user, password, domain="CORP"):
        self.user, self.password, self.domain = user, password, domain

    def challenge(self):
        server_challenge = os.urandom(8)
        target = self.domain.encode("utf-16-le")
        info = b""
        for av_id, value in ((2, target), (1, b"W\x00I\x00N\x00C\x00A\x00")):
            info += struct.pack("<HH", av_id, len(value)) + value
        info += struct.pack("<HH", 0, 0)
        header = 56
        message = b"NTLMSSP\x00" + struct.pack("<I", 2)
        message += struct.pack("<HHI", len(target), len(target), header)
        message += struct.pack("<I", self.FLAGS) + server_challenge + b"\x00" * 8
        message += struct.pack("<HHI", len(info), len(info), header + len(target))
        message += b"\x0a\x00\x63\x45\x00\x00\x00\x0f"  # version 10.0.17763, NTLM revision 15
        return server_challenge, message + target + info

    def check(self, server_challenge, message):
        if message[:8] != b"NTLMSSP\x00" or struct.unpack("<I", message[8:12])[0] != 3:
            return False

        def field(offset):
            length, _, start = struct.unpack("<HHI", message[offset:offset + 8])
            return message[start:start + length]

        nt_response, domain, user = field(20), field(28), field(36)
        domain, user = domain.decode("utf-16-le"), user.decode("utf-16-le")
        if len(nt_response) < 24 or user.split("\\")[-1].lower() != self.user.split("\\")[-1].lower():
            return False
        nt_hash = hashlib.new("md4", self.password.encode("utf-16-le")).digest()
        key = hmac.new(nt_hash, (user.upper() + domain).encode("utf-16-le"), "md5").digest()
        proof, blob = nt_response[:16], nt_response[16:]
        return hmac.compare_digest(hmac.new(key, server_challenge + blob, "md5").digest(), proof)


class Shell:
    def __init__(self):
        self.commands = {}  # command id -> answer (or None: silent)


class WinRmStandin:
    """A WinRM service on 127.0.0.1. `start()` returns the port."""

    def __init__(self, cert, key, user=None, password=None, client_ca=None, answer=default_answer):
        self.answer = answer
        self.ntlm = Ntlm(user, password) if user is not None else None
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        if client_ca:
            self.context.verify_mode = ssl.CERT_REQUIRED
            self.context.load_verify_locations(client_ca)
        self.shells = {}
        self.lock = threading.Lock()
        self.open_shells = 0
        self.most_open_shells = 0
        self.scripts = []           # every decoded script, in order
        self.refused_logins = 0
        self.server = None

    # ---- life ----
    def start(self, port=0):
        standin = self

        class Handler(WinRmHandler):
            owner = standin

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.server.socket = self.context.wrap_socket(self.server.socket, server_side=True,
                                                      do_handshake_on_connect=False)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self.server.server_address[1]

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    # ---- operations ----
    def create(self):
        shell_id = str(uuid.uuid4()).upper()
        with self.lock:
            self.shells[shell_id] = Shell()
            self.open_shells += 1
            self.most_open_shells = max(self.most_open_shells, self.open_shells)
        return shell_id

    def delete(self, shell_id):
        with self.lock:
            if self.shells.pop(shell_id, None) is not None:
                self.open_shells -= 1

    def command(self, shell_id, command_line):
        """The command id, or a fault text."""
        if len(command_line) > MAX_COMMAND_LINE:
            return None, "The command line is too long."
        found = re.match(r"powershell -encodedcommand ([A-Za-z0-9+/=]+)$", command_line)
        if not found:
            return None, "Only PowerShell is served here: " + command_line[:80]
        script = base64.b64decode(found.group(1)).decode("utf-16-le")
        with self.lock:
            self.scripts.append(script)
        result = self.answer(script)
        command_id = str(uuid.uuid4()).upper()
        with self.lock:
            self.shells[shell_id].commands[command_id] = result
        return command_id, None


class WinRmHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner = None  # the WinRmStandin, set by a subclass

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.authenticated = False
        self.challenge = None

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body:
            self.send_header("Content-Type", "application/soap+xml;charset=UTF-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def admitted(self):
        standin = self.owner
        auth = self.headers.get("Authorization", "")
        if standin.ntlm is None:
            # Certificate login: the TLS layer demanded the certificate; the header names the profile.
            if self.connection.getpeercert() and auth == CERT_AUTH:
                return True
            self.reply(401)
            return False
        if self.authenticated:
            return True
        scheme, _, token = auth.partition(" ")
        if scheme in ("NTLM", "Negotiate") and token:
            message = base64.b64decode(token)
            kind = struct.unpack("<I", message[8:12])[0] if len(message) >= 12 else 0
            if kind == 1:
                self.challenge, type2 = standin.ntlm.challenge()
                self.reply(401, headers=[("WWW-Authenticate", scheme + " " + base64.b64encode(type2).decode())])
                return False
            if kind == 3 and self.challenge and standin.ntlm.check(self.challenge, message):
                self.authenticated = True
                return True
            with standin.lock:
                standin.refused_logins += 1
        self.reply(401, headers=[("WWW-Authenticate", "Negotiate"), ("WWW-Authenticate", "NTLM")])
        return False

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/wsman":
            self.reply(404)
            return
        if not self.admitted():
            return
        root = ET.fromstring(body)
        action = root.findtext("env:Header/a:Action", namespaces=NS)
        message_id = root.findtext("env:Header/a:MessageID", namespaces=NS)
        shell_id = None
        for selector in root.iterfind("env:Header/w:SelectorSet/w:Selector", NS):
            if selector.get("Name") == "ShellId":
                shell_id = selector.text
        standin = self.owner
        if action == ACTION_CREATE:
            shell_id = standin.create()
            inner = ('<x:ResourceCreated xmlns:x="http://schemas.xmlsoap.org/ws/2004/09/transfer">'
                     '<a:ReferenceParameters><w:SelectorSet><w:Selector Name="ShellId">%s</w:Selector>'
                     '</w:SelectorSet></a:ReferenceParameters></x:ResourceCreated>' % shell_id)
            self.soap(message_id, inner)
        elif action == SHELL + "Command":
            command = root.findtext("env:Body/rsp:CommandLine/rsp:Command", namespaces=NS) or ""
            arguments = root.findtext("env:Body/rsp:CommandLine/rsp:Arguments", namespaces=NS)
            line = command + (" " + arguments if arguments else "")
            command_id, fault = standin.command(shell_id, line)
            if fault:
                self.fault(message_id, "2147942487", fault)
            else:
                self.soap(message_id, "<rsp:CommandResponse><rsp:CommandId>%s</rsp:CommandId>"
                                      "</rsp:CommandResponse>" % command_id)
        elif action == SHELL + "Receive":
            command_id = root.find("env:Body/rsp:Receive/rsp:DesiredStream", NS).get("CommandId")
            with standin.lock:
                result = standin.shells[shell_id].commands.get(command_id)
            if result is None:
                time.sleep(SILENT_RECEIVE_SECONDS)
                self.fault(message_id, "2150858793", "The WS-Management service cannot complete the operation "
                                                     "within the time specified in OperationTimeout.")
                return
            out, err, code = result
            streams = ""
            for name, text in (("stdout", out), ("stderr", err)):
                data = base64.b64encode(text.encode("utf-8")).decode() if text else ""
                streams += '<rsp:Stream Name="%s" CommandId="%s">%s</rsp:Stream>' % (name, command_id, data)
            self.soap(message_id, '<rsp:ReceiveResponse>%s<rsp:CommandState CommandId="%s" State="%sCommandState/Done">'
                                  '<rsp:ExitCode>%d</rsp:ExitCode></rsp:CommandState></rsp:ReceiveResponse>'
                      % (streams, command_id, SHELL, code))
        elif action == SHELL + "Signal":
            self.soap(message_id, "<rsp:SignalResponse/>")
        elif action == ACTION_DELETE:
            standin.delete(shell_id)
            self.soap(message_id, "")
        else:
            self.fault(message_id, "2150858817", "Unknown action " + str(action))

    def envelope(self, message_id, body):
        return ('<s:Envelope xmlns:s="%s" xmlns:a="%s" xmlns:w="%s" xmlns:rsp="%s"><s:Header>'
                '<a:RelatesTo>%s</a:RelatesTo></s:Header><s:Body>%s</s:Body></s:Envelope>'
                % (NS["env"], NS["a"], NS["w"], NS["rsp"], message_id, body)).encode()

    def soap(self, message_id, body):
        self.reply(200, self.envelope(message_id, body))

    def fault(self, message_id, code, text):
        body = ('<s:Fault><s:Code><s:Value>s:Receiver</s:Value></s:Code><s:Reason><s:Text xml:lang="en-US">%s'
                '</s:Text></s:Reason><s:Detail><f:WSManFault xmlns:f="http://schemas.microsoft.com/wbem/wsman/1/'
                'wsmanfault" Code="%s" Machine="winca"><f:Message>%s</f:Message></f:WSManFault></s:Detail>'
                '</s:Fault>' % (text, code, text))
        self.reply(500, self.envelope(message_id, body))


load_md4()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--client-ca")
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    standin = WinRmStandin(args.cert, args.key, args.user, args.password, args.client_ca)
    port = standin.start()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
