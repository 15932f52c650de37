"""The server's side of the agent's key operations, written independently with
the `cryptography` package, for the interoperability test.

Usage: interop.py INPUT.json OUTPUT.json

INPUT holds what the agent made (base64 where binary) and the test keys; OUTPUT
gets one entry per check ("checks": name -> true, false or the error text) and
what this side made ("made"): its canonical texts of the given responses and
tokens, signatures and signed key-delivery responses for the agent to accept.
"""
import base64
import json
import sys

from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SIGNATURE_FIELDS = ("challenge_response_public", "challenge_response_tavrin")


def fernet_key(password, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), iterations=100000)
    return base64.urlsafe_b64encode(kdf.derive(password.encode()))


def oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def pss():
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)


def text_form(value):
    if isinstance(value, dict):
        return {k: text_form(v) for k, v in value.items()}
    if isinstance(value, list):
        return [text_form(v) for v in value]
    if isinstance(value, str):
        return value
    return str(value)


def canonical(response):
    return json.dumps({k: text_form(v) for k, v in response.items() if k not in SIGNATURE_FIELDS})


def sign(private_key, response, field):
    signature = private_key.sign(canonical(response).encode(), pss(), hashes.SHA256())
    response[field] = base64.b64encode(signature).decode()
    return response


def main():
    with open(sys.argv[1]) as f:
        given = json.load(f)
    server = serialization.load_pem_private_key(given["server_private_pem"].encode(), password=None)
    maker = serialization.load_pem_private_key(given["maker_private_pem"].encode(), password=None)
    server_public = serialization.load_pem_public_key(given["server_public_pem"].encode())
    key = fernet_key(given["password"], given["salt"])
    checks = {}

    def check(name, fn):
        try:
            checks[name] = bool(fn())
        except Exception as e:  # the report names what failed
            checks[name] = "%s: %s" % (type(e).__name__, e)

    check("derived_key", lambda: key.decode() == given["agent_derived_key"])
    check("agent_fernet", lambda: Fernet(key).decrypt(given["agent_fernet"].encode()).decode() == given["message"])
    check("agent_fernet_1mib", lambda: Fernet(key).decrypt(given["agent_fernet_big"].encode()) == b"a" * (1 << 20))
    check("agent_oaep", lambda: server.decrypt(base64.b64decode(given["agent_oaep"]), oaep()).decode()
          == given["message"])

    def helper_signature():
        server_public.verify(base64.b64decode(given["helper_signature"]), given["message"].encode(), pss(),
                             hashes.SHA256())
        return True
    check("helper_signature", helper_signature)

    def tavrin_token():
        inner = maker.decrypt(base64.b64decode(given["agent_tavrin"]), oaep())
        secret_key = fernet_key(given["secret"], given["salt"])
        return Fernet(secret_key).decrypt(inner).decode() == given["message"]
    check("agent_tavrin", tavrin_token)

    made = {
        "canonical": [canonical(json.loads(text)) for text in given["canonical_cases"]],
        "fernet": Fernet(key).encrypt(given["message"].encode()).decode(),
        "signature": base64.b64encode(server.sign(given["message"].encode(), pss(), hashes.SHA256())).decode(),
    }
    # Key delivery as the server performs it: the secret under the maker key,
    # then the public key under the maker key, then a plain challenge under the
    # server key. Extra fields exercise the canonical text.
    common = {"uuid": given["invid"], "expired_at": given["expired_at"], "ratio": 0.5, "big": 1e16,
              "tiny": 1e-05, "flags": [True, None, 2.0], "name": "caf\u00e9 \U0001F600"}
    re_sync = base64.b64encode(given["secret"].encode()).decode()
    public_b64 = base64.b64encode(given["server_public_pem"].encode()).decode()
    made["delivery_secret"] = sign(maker, dict(re_sync=re_sync, **common), "challenge_response_tavrin")
    made["delivery_public"] = sign(maker, dict(re_sync=re_sync, public_key=public_b64, **common),
                                   "challenge_response_tavrin")
    made["delivery_check"] = sign(server, dict(common), "challenge_response_public")

    with open(sys.argv[2], "w") as f:
        json.dump({"checks": checks, "made": made}, f)


if __name__ == "__main__":
    main()
