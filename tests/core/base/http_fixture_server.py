"""Small HTTP(S) server for the server-helper tests.

Every behaviour has its own listener on loopback (free ports); the ports are
printed as one JSON line on standard output once all of them listen:

  ok            HEAD /api/validate-server/ with the agent's headers -> 200 (else 400);
                GET /?status=N&body=TEXT -> status N (default 200) with TEXT as body
  notfound      404 for everything (the GET body is still an address)
  slow          waits 30 seconds, then answers like "ok"
  garbage       answers bytes that are not HTTP and closes
  tls           "ok" over TLS, certificate for 127.0.0.1 and localhost
  tls_wronghost "ok" over TLS, certificate for another host name (same CA)
  ipv6          "ok" on [::1] (null when the host has no IPv6 loopback)

The test CA ("ca.pem"), an unrelated CA ("wrong_ca.pem") and the server
certificates are made at start-up in the directory given as the only argument.
The server stops when its standard input closes or on SIGTERM.

Run by hand: /usr/bin/python3 http_fixture_server.py /tmp/certs
"""

import datetime
import ipaddress
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PUBLIC_IP = "203.0.113.7"


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write_key(key, path):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def _write_cert(cert, path):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make_ca(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(_name(common_name)).issuer_name(_name(common_name))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert, names):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    cert = (x509.CertificateBuilder()
            .subject_name(_name(names[0])).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _mode(self):
        mode = self.server.mode
        if mode == "slow":
            time.sleep(30)
            return "ok"
        return mode

    def do_HEAD(self):
        if self._mode() == "notfound":
            return self._answer(404)
        good = (urlsplit(self.path).path == "/api/validate-server/"
                and self.headers.get("Ostrel-Client") == "agent"
                and self.headers.get("Content-Type") == "application/json")
        self._answer(200 if good else 400)

    def do_GET(self):
        if self._mode() == "notfound":
            return self._answer(404, PUBLIC_IP.encode())
        query = parse_qs(urlsplit(self.path).query, keep_blank_values=True)
        status = int(query.get("status", ["200"])[0])
        body = query.get("body", [PUBLIC_IP])[0].encode()
        self._answer(status, body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, mode, family=socket.AF_INET, tls=None):
        self.address_family = family
        self.mode = mode
        super().__init__(address, Handler)
        if tls is not None:
            self.socket = tls.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def serve_garbage(sock):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        try:
            conn.settimeout(2)
            conn.recv(4096)
            conn.sendall(b"\x00\x01\x02 this is not HTTP \xff\xfe\r\n\r\n")
        except OSError:
            pass
        finally:
            conn.close()


def tls_context(cert_dir, prefix, key, cert):
    _write_key(key, os.path.join(cert_dir, prefix + "_key.pem"))
    _write_cert(cert, os.path.join(cert_dir, prefix + "_cert.pem"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(cert_dir, prefix + "_cert.pem"), os.path.join(cert_dir, prefix + "_key.pem"))
    return context


def main():
    cert_dir = sys.argv[1]
    os.makedirs(cert_dir, exist_ok=True)
    ca_key, ca_cert = make_ca("Holdra Test CA")
    _write_cert(ca_cert, os.path.join(cert_dir, "ca.pem"))
    _, wrong_ca_cert = make_ca("Unrelated Test CA")
    _write_cert(wrong_ca_cert, os.path.join(cert_dir, "wrong_ca.pem"))
    good = tls_context(cert_dir, "server", *make_server_cert(ca_key, ca_cert, ["localhost", "127.0.0.1"]))
    other = tls_context(cert_dir, "other", *make_server_cert(ca_key, ca_cert, ["other.invalid"]))

    servers = {
        "ok": Server(("127.0.0.1", 0), "ok"),
        "notfound": Server(("127.0.0.1", 0), "notfound"),
        "slow": Server(("127.0.0.1", 0), "slow"),
        "tls": Server(("127.0.0.1", 0), "ok", tls=good),
        "tls_wronghost": Server(("127.0.0.1", 0), "ok", tls=other),
    }
    try:
        servers["ipv6"] = Server(("::1", 0), "ok", family=socket.AF_INET6)
    except OSError:
        servers["ipv6"] = None

    garbage = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    garbage.bind(("127.0.0.1", 0))
    garbage.listen(16)
    threading.Thread(target=serve_garbage, args=(garbage,), daemon=True).start()

    ports = {"garbage": garbage.getsockname()[1]}
    for name, server in servers.items():
        if server is None:
            ports[name] = None
            continue
        ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(json.dumps(ports), flush=True)
    # Until the test closes our standard input (or dies).
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
