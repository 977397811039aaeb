# Runs one PowerShell script on a Windows host over WinRM with pywinrm and prints one JSON line:
# {"status_code": n, "stdout": text, "stderr": text} after a run, {"error": text} when there was
# none. Run by the server as `python3 -c <this text> host port use_https mode ...`; a password
# comes as one line on standard input, never on the command line.
import os
import sys
import json

# Standard output carries the one JSON line and nothing else. pywinrm and its helpers print
# warnings with print() (and C code may write to descriptor 1), so descriptor 1 is pointed at
# standard error for the whole run and the reply goes out on a copy of the original.
_reply = os.fdopen(os.dup(1), "w", encoding="utf-8")
os.dup2(2, 1)


def reply(obj, status):
    _reply.write(json.dumps(obj) + "\n")
    _reply.flush()
    sys.exit(status)


def load_openssl_providers():
    # NTLM needs MD4, which OpenSSL 3 keeps in its legacy provider. Loading a provider by hand
    # stops OpenSSL from loading the default one by itself, so both are loaded, before anything
    # fetches a digest.
    try:
        import ctypes
        import _hashlib
        # Looked up through hashlib's own module, so the providers go into the libcrypto it uses.
        load = ctypes.CDLL(_hashlib.__file__).OSSL_PROVIDER_load
        load.restype = ctypes.c_void_p
        load.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        load(None, b"default")
        load(None, b"legacy")
    except Exception:
        pass  # an OpenSSL without providers has MD4 built in


load_openssl_providers()

try:
    import winrm
except ImportError:
    reply({"error": "pywinrm not installed. Run: pip3 install pywinrm"}, 1)

# pywinrm's text for a refused login does not say 401; the server recognises it by that.
REFUSED_LOGIN = "the specified credentials were rejected by the server"


def error_text(exc):
    text = str(exc)
    if REFUSED_LOGIN in text.lower() and "401" not in text:
        return "401 Unauthorized: " + text
    return text


def main(argv):
    host = argv[1]
    port = int(argv[2])
    use_https = argv[3] == "true"
    mode = argv[4]
    if mode == "ntlm":
        username = argv[5]
        password = sys.stdin.readline().rstrip("\n")
        script = argv[6]
        ca_path = argv[7] if len(argv) > 7 else None
    elif mode == "certificate":
        cert_path = argv[5]
        key_path = argv[6]
        script = argv[7]
        ca_path = argv[8] if len(argv) > 8 else None
    else:
        reply({"error": "Unknown auth mode: " + mode}, 1)

    scheme = "https" if use_https else "http"
    endpoint = "%s://%s:%d/wsman" % (scheme, host, port)
    options = {}
    if not use_https:
        options["server_cert_validation"] = "ignore"
    else:
        options["server_cert_validation"] = "validate"
        if ca_path:
            options["ca_trust_path"] = ca_path

    try:
        if mode == "ntlm":
            session = winrm.Session(endpoint, auth=(username, password), transport="ntlm",
                                    message_encryption="never" if use_https else "auto", **options)
        else:
            session = winrm.Session(endpoint, auth=(None, None), transport="ssl",
                                    cert_pem=cert_path, cert_key_pem=key_path, **options)
        password = None
        # Session.run_ps of pywinrm 0.3.0 fails on Python 3 whenever the script writes to its
        # error stream (it compares bytes with text), so the script is sent as it would send it.
        from base64 import b64encode
        encoded = b64encode(script.encode("utf_16_le")).decode("ascii")
        result = session.run_cmd("powershell -encodedcommand " + encoded)
        stdout = result.std_out.decode("utf-8", "replace")
        stderr = result.std_err.decode("utf-8", "replace")
        if stderr:
            stderr = session._clean_error_msg(stderr)
    except Exception as exc:
        reply({"error": error_text(exc)}, 1)
    reply({"status_code": result.status_code, "stdout": stdout, "stderr": stderr}, 0)


main(sys.argv)
