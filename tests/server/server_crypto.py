"""Key material and cryptography of the reference server.

Written from the server's point of view only: derive the Fernet key from the
shared secret, sign key-delivery answers, open request tokens, sign task
hashes. Nothing here is shared with the agent.
"""

import base64
import datetime
import hashlib
import ipaddress
import json
import os

from cryptography import x509
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.x509.oid import NameOID

# Salt of the key derivation; the agent build must use the same text.
DEFAULT_SALT = "tDUH5kUPlMmgpfT20pjqVjOEqeqK"  # the development default of the agent build
PBKDF2_ITERATIONS = 100000

CHALLENGE_FIELDS = ("challenge_response_public", "challenge_response_tavrin")


# --- symmetric: Fernet under a key derived from a password -----------------

def derive_fernet_key(password, salt=DEFAULT_SALT):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32,
                     salt=_b(salt), iterations=PBKDF2_ITERATIONS)
    return base64.urlsafe_b64encode(kdf.derive(_b(password)))


def fernet_encrypt(password, data, salt=DEFAULT_SALT):
    return Fernet(derive_fernet_key(password, salt)).encrypt(_b(data))


def fernet_decrypt(password, token, salt=DEFAULT_SALT):
    """Raises cryptography.fernet.InvalidToken on a wrong key or damaged token."""
    return Fernet(derive_fernet_key(password, salt)).decrypt(_b(token))


# --- RSA -------------------------------------------------------------------

def generate_private_pem(bits):
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    return key.private_bytes(serialization.Encoding.PEM,
                             serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode("ascii")


def load_private(pem):
    return serialization.load_pem_private_key(_b(pem), password=None)


def public_pem(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM,
        serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")


def _pss():
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()),
                       salt_length=padding.PSS.MAX_LENGTH)


def _oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()),
                        algorithm=hashes.SHA256(), label=None)


def pss_sign(private_key, message):
    return private_key.sign(_b(message), _pss(), hashes.SHA256())


def oaep_decrypt(private_key, ciphertext):
    return private_key.decrypt(ciphertext, _oaep())


def oaep_encrypt(public_key, message):
    return public_key.encrypt(_b(message), _oaep())


# --- key delivery ----------------------------------------------------------

def _text_form(value):
    if isinstance(value, dict):
        return {k: _text_form(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_text_form(v) for v in value]
    if isinstance(value, str):
        return value
    if value is None:
        return "None"
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def canonical_text(response):
    """The text both challenge signatures cover: the answer without the two
    signature fields, every value in text form, ', ' and ': ' separators,
    non-ASCII escaped."""
    rest = {k: v for k, v in response.items() if k not in CHALLENGE_FIELDS}
    return json.dumps(_text_form(rest), ensure_ascii=True, separators=(", ", ": "))


def sign_key_delivery(response, maker_key, server_key):
    """Adds both signatures to the answer in place. The maker key signs
    "challenge_response_tavrin"; the server key signs "challenge_response_public"."""
    message = canonical_text(response).encode("utf-8")
    response["challenge_response_tavrin"] = base64.b64encode(
        pss_sign(maker_key, message)).decode("ascii")
    response["challenge_response_public"] = base64.b64encode(
        pss_sign(server_key, message)).decode("ascii")
    return response


def spoil_signature(b64_signature):
    raw = bytearray(base64.b64decode(b64_signature))
    raw[len(raw) // 2] ^= 0x01
    return base64.b64encode(bytes(raw)).decode("ascii")


# --- request tokens --------------------------------------------------------

def open_request_token(token_header, token_type, server_key, maker_key, secret_key,
                       salt=DEFAULT_SALT):
    """Returns the token's JSON message. "public": RSA-OAEP under the server
    key. "tavrin": RSA-OAEP under the maker key around a Fernet token made
    with the shared secret. Raises on anything that does not open."""
    ciphertext = base64.b64decode(token_header, validate=True)
    if token_type == "public":
        plain = oaep_decrypt(server_key, ciphertext)
    elif token_type == "tavrin":
        if not secret_key:
            raise ValueError("no secret key to open a tavrin token")
        plain = fernet_decrypt(secret_key, oaep_decrypt(maker_key, ciphertext), salt)
    else:
        raise ValueError("unknown token type %r" % token_type)
    return json.loads(plain.decode("utf-8"))


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# --- TLS test material -----------------------------------------------------

def make_test_tls(directory):
    """Writes a throwaway CA (ca.pem) and a server certificate for 127.0.0.1
    and localhost signed by it (server.pem, server.key). Returns their paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Reference server test CA")])
    ca_cert = (x509.CertificateBuilder()
               .subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True,
                                            crl_sign=True, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False,
                                            key_agreement=False, encipher_only=False,
                                            decipher_only=False), critical=True)
               .sign(ca_key, hashes.SHA256()))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def _b(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)
