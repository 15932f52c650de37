"""Small HTTP(S) server for the session tests.

Listens on 127.0.0.1 on a port the system picks and prints "PORT <n>" once it
accepts connections. Every request is answered by its path:

  /status/<n>[/...]   answers with status <n> (HEAD included)
  /pac                the text of --pac-file, read at each request
  /hang               reads the request and never answers
  /download/<n>       <n> bytes of a fixed pattern
  /endless            200 without a length, then bytes until the client goes
  /endless-headers    a status line, then header lines until the client goes
  /trickle/<ms>       200 without a length, then one byte every <ms> milliseconds
                      for a minute (or until the client goes)
  /redirect/<n>?to=U  status <n> with Location U
  anything else       200 with a JSON echo of the request

With --log every request is appended to that file as one JSON line. With
--tls-dir a test CA and a server certificate for 127.0.0.1 are made in that
directory (ca.pem, server.pem, server.key) and the server speaks TLS.
"""

import argparse
import datetime
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def make_certificates(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Holdra Test CA"),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Holdra Tests")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=7))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(directory, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    options = None
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _record(self, body):
        if not self.options.log:
            return
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()},
                 "body": body.decode("latin-1")}
        with self.log_lock:
            with open(self.options.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def _answer(self, status, body, content_type="application/json", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except OSError:  # a client that refused the body's announced size
                self.close_connection = True

    def _handle(self):
        body = self._body()
        self._record(body)
        path = urllib.parse.urlsplit(self.path).path
        parts = [p for p in path.split("/") if p]
        if parts[:1] == ["status"] and len(parts) >= 2:
            self._answer(int(parts[1]), b'{"status": "%s"}' % parts[1].encode())
        elif parts[:1] == ["pac"]:
            with open(self.options.pac_file, "rb") as f:
                self._answer(200, f.read(), "application/x-ns-proxy-autoconfig")
        elif parts[:1] == ["hang"]:
            threading.Event().wait()
        elif parts[:1] in (["endless"], ["trickle"]):
            pause = int(parts[1]) / 1000 if len(parts) == 2 else 0
            chunk = b"[" if pause else b"0" * 65536
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            end = time.monotonic() + 60
            try:
                while not pause or time.monotonic() < end:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    if pause:
                        time.sleep(pause)
            except OSError:
                pass
        elif parts[:1] == ["endless-headers"]:
            self.close_connection = True
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                while True:
                    self.wfile.write(b"X-Filler: " + b"x" * 1000 + b"\r\n")
            except OSError:
                pass
        elif parts[:1] == ["redirect"] and len(parts) == 2:
            target = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)["to"][0]
            self._answer(int(parts[1]), b"{}", extra={"Location": target})
        elif parts[:1] == ["download"] and len(parts) == 2:
            size = int(parts[1])
            data = (b"0123456789abcdef" * (size // 16 + 1))[:size]
            self._answer(200, data, "application/octet-stream")
        else:
            echo = {"method": self.command, "path": self.path,
                    "headers": {k: v for k, v in self.headers.items()},
                    "body": body.decode("latin-1")}
            self._answer(200, json.dumps(echo).encode(), extra={"X-Echo": "yes"})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--pac-file")
    parser.add_argument("--tls-dir")
    options = parser.parse_args()
    Handler.options = options
    server = Server(("127.0.0.1", 0), Handler)
    if options.tls_dir:
        make_certificates(options.tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(options.tls_dir, "server.pem"),
                                os.path.join(options.tls_dir, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
