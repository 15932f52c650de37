"""Tests of the reference server itself, driven over HTTP as the agent would."""

import base64
import datetime
import hashlib
import http.client
import io
import json
import signal
import ssl
import subprocess
import urllib.error
import urllib.parse
import urllib.request
import zipfile

import jwt
import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

import fixture
import server_crypto

# The server is Python: no build of the agent changes these answers.
pytestmark = pytest.mark.plain_build_only

INVENTORY_DOC = {"platform": "linux", "created_at": "20240102-030405",
                 "operating_system": {"hostname": "host-1", "name": "Débian"}}


# --- helpers: the agent's side, written here independently ---------------------

def fernet_for(secret, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), iterations=100000)
    return Fernet(base64.urlsafe_b64encode(kdf.derive(secret.encode())))


def zip_of(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def multipart(fields, files):
    boundary = "------------------------d74496d66958873e"
    out = b""
    for name, value in fields:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                % (boundary, name, value)).encode()
    for name, (filename, data) in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: zip\r\n\r\n" % (boundary, name, filename)).encode() + data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return out, {"Content-Type": "multipart/form-data; boundary=" + boundary}


def upload_inventory(server, agent_uuid=None, counter=None, document=INVENTORY_DOC, encrypted=False,
                     logfile=None, headers=None, fernet=None):
    text = json.dumps(document).encode()
    if encrypted:
        text = fernet.encrypt(text)
    fields = [("agent_version", "1.2.3"), ("encrypted", "true" if encrypted else "false"),
              ("compressed", "true")]
    if agent_uuid:
        fields += [("agent_uuid", agent_uuid), ("agent_report_counter", str(counter or 0))]
    fields += [("hostname", "host-1"), ("platform", "linux"), ("created_at", "20240102-030405"),
               ("installed_with_secret_key", "False")]
    files = [("content", ("inventory_20240102-030405.zip",
                          zip_of({"inventory_20240102-030405.json": text})))]
    if logfile:
        files.append(("logfile", ("logfile.zip", zip_of(logfile))))
    body, content_headers = multipart(fields, files)
    status, _, answer = server.control.call("POST", "/api/inventory/", body,
                                            {**content_headers, **(headers or {})})
    return status, answer


def public_key(pem):
    return serialization.load_pem_public_key(pem.encode())


def verify_pss(pem, message, b64_signature):
    public_key(pem).verify(base64.b64decode(b64_signature), message,
                           padding.PSS(mgf=padding.MGF1(hashes.SHA256()),
                                       salt_length=padding.PSS.MAX_LENGTH),
                           hashes.SHA256())


def oaep_encrypt(pem, message):
    return public_key(pem).encrypt(message, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()),
                                                         algorithm=hashes.SHA256(), label=None))


def new_agent(server):
    status, _, body = server.control.call("POST", "/api/agent/", {"version": "1.2.3",
                                                                  "installed_with_secret_key": False})
    assert status == 201
    return json.loads(body)["uuid"]


# --- start, routes, stop ---------------------------------------------------------

def test_help_runs_by_hand():
    result = subprocess.run([fixture.PYTHON, fixture.SERVER_SCRIPT, "--help"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert "LISTENING" in result.stdout


def test_routes_answer_with_their_status(ref_server):
    cases = [  # method, path, expected status
        ("GET", "/api/validate-server/", 200),
        ("HEAD", "/api/validate-server/", 200),
        ("HEAD", "/", 200),
        ("GET", "/api/agent/unknown/status/", 200),
        ("GET", "/api/no-such-endpoint/", 404),
        ("DELETE", "/api/inventory/", 405),
        ("GET", "/download/missing.bin", 404),
        ("PATCH", "/api/task-execution/99/", 404),
    ]
    for method, path, expected in cases:
        status, _, body = ref_server.control.call(method, path)
        assert status == expected, (method, path, body)
        if method == "HEAD":
            assert body == b""
    recorded = [(r["method"], r["path"], r["response"]["status"]) for r in ref_server.control.requests()]
    assert recorded == cases


@pytest.mark.parametrize("how", ["stdin", "sigterm"])
def test_server_stops_on_stdin_close_or_sigterm(tmp_path, server_key_files, how):
    server = fixture.ServerProcess(tmp_path, *server_key_files).start()
    if how == "stdin":
        server.process.stdin.close()
    else:
        server.process.send_signal(signal.SIGTERM)
    assert server.process.wait(timeout=30) == 0
    server.stop()


def test_tls_with_test_ca(ref_server_tls, tls_files):
    assert ref_server_tls.url.startswith("https://127.0.0.1:")
    status, _, _ = ref_server_tls.control.call("GET", "/api/validate-server/")
    assert status == 200
    with pytest.raises(urllib.error.URLError):  # a client without the test CA refuses it
        urllib.request.urlopen(ref_server_tls.url + "/api/validate-server/", timeout=10,
                               context=ssl.create_default_context())
    assert [r["path"] for r in ref_server_tls.control.requests()] == ["/api/validate-server/"]


# --- inventory -------------------------------------------------------------------

def test_inventory_upload_is_recorded_and_answered(ref_server):
    ref_server.control.config(inventory_data={"query_interval": 600, "alternative_urls": ["http://x:1"]},
                              inventory_data_omit=["ad_limit_request"])
    agent_uuid = new_agent(ref_server)

    status, answer = upload_inventory(ref_server, agent_uuid, 0, logfile={"holdra-agent.log": "line\n"})
    assert status == 200
    data = json.loads(answer)["data"]
    assert data["agent_uuid"] == agent_uuid
    assert data["agent_report_counter"] == 1
    assert data["query_interval"] == 600 and data["inventory_interval"] == 7200
    assert data["alternative_urls"] == ["http://x:1"]
    assert "ad_limit_request" not in data

    status, answer = upload_inventory(ref_server, agent_uuid, 1)
    assert json.loads(answer)["data"]["agent_report_counter"] == 2

    first = ref_server.control.requests(path="/api/inventory/")[0]
    assert first["form"]["agent_uuid"] == agent_uuid and first["form"]["encrypted"] == "false"
    assert [p["name"] for p in first["parts"]][-2:] == ["content", "logfile"]
    assert first["files"]["content"]["filename"] == "inventory_20240102-030405.zip"
    assert first["inventory"]["members"] == ["inventory_20240102-030405.json"]
    assert first["inventory"]["document"] == INVENTORY_DOC
    assert first["logfile"]["members"] == ["holdra-agent.log"]
    with open(first["files"]["content"]["saved"], "rb") as saved:
        assert hashlib.sha256(saved.read()).hexdigest() == first["files"]["content"]["sha256"]


def test_encrypted_inventory_is_decrypted_with_the_shared_secret(ref_server):
    keys = ref_server.control.keys()
    good = fernet_for(keys["secret_key"], keys["salt"])
    wrong = fernet_for("another secret", keys["salt"])
    upload_inventory(ref_server, "u-1", 0, encrypted=True, fernet=good)
    upload_inventory(ref_server, "u-1", 1, encrypted=True, fernet=wrong)
    decrypted, refused = [r["inventory"] for r in ref_server.control.requests(path="/api/inventory/")]
    assert decrypted["encrypted"] and decrypted["document"] == INVENTORY_DOC
    assert refused["document"] is None
    assert "InvalidToken" in refused["errors"]["inventory_20240102-030405.json"]


# --- key delivery ----------------------------------------------------------------

@pytest.mark.parametrize("response, expected", [
    ({"a": 1, "b": [True, None], "challenge_response_public": "x"}, '{"a": "1", "b": ["True", "None"]}'),
    ({"f": [0.5, 2.0, 1e-05, 1e16], "z": False}, '{"f": ["0.5", "2.0", "1e-05", "1e+16"], "z": "False"}'),
    ({"data": {"n": "Débian", "o": {}}, "challenge_response_tavrin": "y"}, '{"data": {"n": "D\\u00e9bian", "o": {}}}'),
])
def test_canonical_text(response, expected):
    assert server_crypto.canonical_text(response) == expected


def test_key_delivery_is_signed_by_the_right_keys(ref_server):
    keys = ref_server.control.keys()
    _, raw = upload_inventory(ref_server, "agent-7", 3)
    answer = json.loads(raw)
    message = server_crypto.canonical_text(answer).encode()

    assert base64.b64decode(answer["re_sync"]).decode() == keys["secret_key"]
    assert base64.b64decode(answer["public_key"]).decode() == keys["server_public_key"]
    assert answer["uuid"] == "agent-7"
    expiry = datetime.datetime.strptime(answer["expired_at"], "%Y%m%d-%H%M%S")
    assert expiry > datetime.datetime.utcnow()
    verify_pss(keys["maker_public_key"], message, answer["challenge_response_tavrin"])
    verify_pss(keys["server_public_key"], message, answer["challenge_response_public"])
    with pytest.raises(InvalidSignature):
        verify_pss(keys["server_public_key"], message, answer["challenge_response_tavrin"])
    with pytest.raises(InvalidSignature):  # the data is covered too
        tampered = dict(answer, data=dict(answer["data"], agent_report_counter=99))
        verify_pss(keys["server_public_key"], server_crypto.canonical_text(tampered).encode(),
                   answer["challenge_response_public"])


def test_key_delivery_overrides_and_faults(ref_server):
    keys = ref_server.control.keys()
    ref_server.control.config(key_overrides={"uuid": "someone-else"}, key_expiry_seconds=-60,
                              spoil_signatures=["challenge_response_public"])
    answer = json.loads(upload_inventory(ref_server, "agent-7", 0)[1])
    message = server_crypto.canonical_text(answer).encode()
    assert answer["uuid"] == "someone-else"
    assert datetime.datetime.strptime(answer["expired_at"], "%Y%m%d-%H%M%S") < datetime.datetime.utcnow()
    verify_pss(keys["maker_public_key"], message, answer["challenge_response_tavrin"])
    with pytest.raises(InvalidSignature):
        verify_pss(keys["server_public_key"], message, answer["challenge_response_public"])

    ref_server.control.config(deliver_keys=False)
    answer = json.loads(upload_inventory(ref_server, "agent-7", 1)[1])
    assert list(answer) == ["data"]


def test_resync_answers_with_signed_current_identity(ref_server):
    keys = ref_server.control.keys()
    ref_server.control.add_agent(uuid="old-uuid", report_counter=5)
    ref_server.control.config(resync_new_uuid=True, new_uuids=["new-uuid"])
    status, _, raw = ref_server.control.call(
        "POST", "/api/agent-resync/", "agent_uuid=old-uuid&reinstall=False",
        {"Content-Type": "application/x-www-form-urlencoded"})
    answer = json.loads(raw)
    assert status == 200
    assert answer["data"] == {"current_uuid": "new-uuid", "current_report_counter": 5}
    assert answer["uuid"] == "old-uuid"  # checked by the agent before it takes the new identity
    verify_pss(keys["server_public_key"], server_crypto.canonical_text(answer).encode(),
               answer["challenge_response_public"])
    assert ref_server.control.requests()[0]["form"] == {"agent_uuid": "old-uuid", "reinstall": "False"}


# --- request tokens --------------------------------------------------------------

def test_request_tokens_are_opened_and_judged(ref_server):
    keys = ref_server.control.keys()
    message = json.dumps({"uuid": "u-1", "hostname": "host-1", "report_time": "20240102-030405"},
                         separators=(", ", ": ")).encode()
    fernet_token = fernet_for(keys["secret_key"], keys["salt"]).encrypt(message)
    cases = [  # headers sent, expected record
        ({}, {"present": False}),
        ({"Token": base64.b64encode(oaep_encrypt(keys["server_public_key"], message)).decode(),
          "Token-Type": "public"}, {"valid": True}),
        ({"Token": base64.b64encode(oaep_encrypt(keys["maker_public_key"], fernet_token)).decode(),
          "Token-Type": "tavrin"}, {"valid": True}),
        ({"Token": base64.b64encode(oaep_encrypt(keys["maker_public_key"], message)).decode(),
          "Token-Type": "public"}, {"valid": False}),
        ({"Token": "bm90IGEgdG9rZW4=", "Token-Type": "tavrin"}, {"valid": False}),
    ]
    for headers, _ in cases:
        status, _, _ = ref_server.control.call("GET", "/api/validate-server/", headers=headers)
        assert status == 200  # not strict: recorded, never refused
    for record, (_, expected) in zip(ref_server.control.requests(), cases):
        assert {k: record["token"][k] for k in expected} == expected, record["token"]
        if expected.get("valid"):
            assert record["token"]["message"]["uuid"] == "u-1"

    ref_server.control.config(strict_tokens=True)
    for headers, expected in cases:
        status, _, _ = ref_server.control.call("GET", "/api/validate-server/", headers=headers)
        assert status == (403 if expected.get("valid") is False else 200)


# --- identity headers -------------------------------------------------------------

def b64_of(data):
    return base64.b64encode(data if isinstance(data, bytes) else json.dumps(data).encode()).decode()


def test_identity_headers_are_recorded_and_judged(ref_server):
    serials = {"product": "SN-1", "chassis": None, "motherboard": "/SN-1/BB-2/"}
    cases = [  # headers sent, expected record without "errors", error expected
        ({}, {}, None),
        ({"Manufacturer": "Maker Inc.", "Model": "Model 7", "Serial": "SN-1", "Serials-Dict": b64_of(serials)},
         {"manufacturer": "Maker Inc.", "model": "Model 7", "serial": "SN-1", "serials_dict": serials}, None),
        ({"Manufacturer": "Fábrica".encode("utf-8")}, {"manufacturer": "Fábrica"}, None),
        ({"Serials-Dict": b64_of({})}, {"serials_dict": {}}, None),
        ({"Model": ""}, {"model": ""}, "model: empty value"),
        ({"Serials-Dict": "not base64!"}, {}, "serials-dict: not base64 of JSON text"),
        ({"Serials-Dict": b64_of(b"{'product': 'SN-1'}")}, {}, "serials-dict: not base64 of JSON text"),
        ({"Serials-Dict": b64_of(["SN-1"])}, {}, "serials-dict: not a JSON object"),
        ({"Serials-Dict": b64_of({"product": 7})}, {}, "serials-dict: a value that is neither text nor null"),
    ]
    for headers, _, error in cases:
        status, _, answer = ref_server.control.call("GET", "/api/validate-server/", headers=headers)
        assert status == (400 if error else 200), answer
        if error:
            assert error in json.loads(answer)["detail"]
    for record, (_, expected, error) in zip(ref_server.control.requests(), cases):
        identity = dict(record["identity"])
        errors = identity.pop("errors")
        assert identity == expected
        if error:
            assert any(e.startswith(error) for e in errors), errors
        else:
            assert errors == []

    ref_server.control.config(strict_identity=False)  # only recorded
    for headers, _, error in cases:
        status, _, _ = ref_server.control.call("GET", "/api/validate-server/", headers=headers)
        assert status == 200
    # Not an /api/ path: recorded, never refused.
    ref_server.control.config(strict_identity=True)
    status, _, _ = ref_server.control.call("HEAD", "/", headers={"Model": ""})
    assert status == 200
    assert ref_server.control.requests(path="/")[-1]["identity"]["errors"] == ["model: empty value"]


# --- scripted answers -------------------------------------------------------------

def test_scripted_answers_come_in_order_then_normal_ones(ref_server):
    ref_server.control.script("POST", "/api/inventory/", [
        {"status": 500},
        {"status": 400, "body": []},
        {"raw": "not json"},
        {"status": 429, "body": {"detail": "slow down"}, "headers": {"Retry-After": "60"}},
    ])
    answers = [upload_inventory(ref_server, "u-1", 0) for _ in range(5)]
    assert [status for status, _ in answers] == [500, 400, 200, 429, 200]
    assert answers[1][1] == b"[]" and answers[2][1] == b"not json"
    assert json.loads(answers[4][1])["data"]["agent_report_counter"] == 1  # scripted ones changed nothing
    recorded = ref_server.control.requests(path="/api/inventory/")
    assert [r["response"]["status"] for r in recorded] == [500, 400, 200, 429, 200]
    assert all(r["inventory"]["document"] == INVENTORY_DOC for r in recorded)


def test_script_patterns_repeat_and_retry_after_header(ref_server):
    ref_server.control.script("*", "/api/updates/*", [{"status": 429, "headers": {"Retry-After": "30"}}],
                              repeat=True)
    for _ in range(3):
        status, headers, _ = ref_server.control.call("GET", "/api/updates/?platform=linux&version=1")
        assert status == 429 and headers["Retry-After"] == "30"
    assert ref_server.control.call("GET", "/api/validate-server/")[0] == 200
    ref_server.control.reset()
    assert ref_server.control.call("GET", "/api/updates/?platform=linux&version=1")[0] == 200
    assert len(ref_server.control.requests()) == 1


def test_scripted_delay_and_dropped_connection(ref_server):
    ref_server.control.script("GET", "/api/validate-server/", [{"delay": 30}, {"close": True}])
    with pytest.raises(OSError):  # the client gives up long before the answer
        ref_server.control.call("GET", "/api/validate-server/", timeout=1)
    with pytest.raises((urllib.error.URLError, ConnectionError)):
        ref_server.control.call("GET", "/api/validate-server/")


def raw_answer(server, method, path, read=None):
    """(status, headers, body bytes) read straight off the socket; with `read`, only that many
    body bytes, then the connection is dropped."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        connection.request(method, path, headers={"Content-Length": "0"})
        answer = connection.getresponse()
        return answer.status, dict(answer.headers), answer.read(read) if read else answer.read()
    finally:
        connection.close()


def test_hostile_answers(ref_server):
    normal = json.loads(ref_server.control.call("GET", "/api/validate-server/")[2])
    cases = [  # scripted answer, bytes to read (None: all), check of (status, headers, body)
        ({"hostile": "slow", "interval": 0.001}, None,
         lambda status, headers, body: status == 200 and json.loads(body) == normal),
        ({"hostile": "garbage"}, None,
         lambda status, headers, body: body.startswith(json.dumps(normal).encode()) and b"not json" in body),
        ({"hostile": "deep", "depth": 1000}, None,
         lambda status, headers, body: body == b'{"data": ' + b"[" * 1000 + b"]" * 1000 + b"}"),
        ({"hostile": "redirect_http", "redirect_status": 308}, None,
         lambda status, headers, body: status == 308 and
         headers["Location"] == "http://127.0.0.1:%d/api/validate-server/" % ref_server.port),
        ({"hostile": "endless"}, 5 << 20,
         lambda status, headers, body: "Content-Length" not in headers and len(body) == 5 << 20),
        ({"hostile": "endless", "limit": 1000, "filler": "x"}, None,
         lambda status, headers, body: body == json.dumps(normal).encode() + b"x" * (1000 - len(json.dumps(normal)))),
    ]
    for answer, read, check in cases:
        ref_server.control.script("GET", "/api/validate-server/", [answer])
        status, headers, body = raw_answer(ref_server, "GET", "/api/validate-server/", read)
        assert check(status, headers, body), (answer, status, headers, body[:200])
    recorded = ref_server.control.requests(path="/api/validate-server/")[1:]
    assert [r["response"]["hostile"] for r in recorded] == [a["hostile"] for a, _, _ in cases]

    # The setting makes every /api/ answer hostile, except scripted ones.
    ref_server.control.config(hostile={"mode": "deep", "depth": 10})
    assert raw_answer(ref_server, "GET", "/api/agent/x/status/")[2] == b'{"data": ' + b"[" * 10 + b"]" * 10 + b"}"
    ref_server.control.config(hostile=None)
    assert json.loads(raw_answer(ref_server, "GET", "/api/agent/x/status/")[2]) == {"agent_status": "not found"}
    for bad in ({"hostile": "explode"},):
        assert ref_server.control.call("POST", "/_control/script",
                                       {"path": "/x", "responses": [bad]})[0] == 400
    assert ref_server.control.call("POST", "/_control/config", {"hostile": "explode"})[0] == 400


# --- deployment, updates, tasks -----------------------------------------------------

def test_deployment_list_is_a_jwt_signed_with_the_server_key(ref_server):
    keys = ref_server.control.keys()
    fernet = fernet_for(keys["secret_key"], keys["salt"])
    ref_server.control.add_action(record={"id": 11, "order": 1, "action_name": "install"},
                                  script="print('hi')\n", agent_uuid="u-1")
    ref_server.control.add_action(record={"id": 12}, agent_uuid="u-2")
    ref_server.control.config(more_packages=True)
    query = urllib.parse.urlencode({"agent_uuid": "u-1", "status": 0, "safe_route": "False",
                                    "current_agent_time": "2024-01-02T03%3A04%3A05%2B01%3A00"})
    status, _, raw = ref_server.control.call("GET", "/api/software-deployment/agent-actions/?" + query)
    assert status == 200
    claims = jwt.decode(json.loads(raw)["results"], keys["server_public_key"], algorithms=["RS256"])
    assert claims["agent_uuid"] == "u-1" and claims["more_packages"] is True and "exp" in claims
    [action] = claims["results"]
    assert action["id"] == 11 and action["package_execution"] == {"id": 1}
    recorded = ref_server.control.requests()[0]
    assert recorded["query"]["current_agent_time"] == "2024-01-02T03%3A04%3A05%2B01%3A00"

    status, _, archive = ref_server.control.call("GET", urllib.parse.urlsplit(action["file_to_download"]).path)
    assert status == 200
    assert fernet.decrypt(action["hash"].encode()).decode() == hashlib.sha256(archive).hexdigest()
    with zipfile.ZipFile(io.BytesIO(fernet.decrypt(archive))) as package:
        assert fernet.decrypt(package.read("main.py")) == b"print('hi')\n"

    patches = [({"agent_status": 3}, 200), ({"agent_status": 4, "return_code": 0}, 200),
               ({"agent_status": 4, "return_code": 0}, 409)]
    for body, expected in patches:
        assert ref_server.control.call("PATCH", "/api/software-deployment/agent-actions/11/", body)[0] == expected
    assert ref_server.control.call("PATCH", "/api/software-deployment/agent-actions/99/",
                                   {"agent_status": 4})[0] == 404


@pytest.mark.parametrize("jwt_settings, failure", [
    ({"sign_with": "maker"}, jwt.InvalidSignatureError),
    ({"exp_seconds": -120}, jwt.ExpiredSignatureError),
    ({"omit": ["exp"]}, jwt.MissingRequiredClaimError),
    ({"claims": {"agent_uuid": "not-me"}}, None),
])
def test_deployment_jwt_faults(ref_server, jwt_settings, failure):
    keys = ref_server.control.keys()
    ref_server.control.config(jwt=jwt_settings)
    raw = ref_server.control.call("GET", "/api/software-deployment/agent-actions/?agent_uuid=u-1&status=0")[2]
    token = json.loads(raw)["results"]
    decode = lambda: jwt.decode(token, keys["server_public_key"], algorithms=["RS256"],
                                options={"require": ["exp"]})
    if failure:
        with pytest.raises(failure):
            decode()
    else:
        assert decode()["agent_uuid"] == "not-me"


def test_updates_are_offered_and_served(ref_server):
    installer = b"\x1f\x8b fake installer"
    ref_server.control.add_update(platform="linux", version="2.0.0", content=installer)
    ref_server.control.add_update(platform="windows", version="2.0.1", urgent=True,
                                  url="https://cdn.example/agent_2.0.1.msi", hash="ab" * 32)
    ref_server.control.add_update(platform="windows", version="2.0.0", url="https://cdn.example/a.msi",
                                  omit=["hash"])

    def offers(query):
        status, _, raw = ref_server.control.call("GET", "/api/updates/?" + query)
        assert status == 200
        return json.loads(raw)["results"]

    [linux] = offers("platform=linux&version=1.0.0")
    assert linux["version"] == "2.0.0" and linux["hash"] == hashlib.sha256(installer).hexdigest()
    assert linux["url"] == ref_server.url + "/download/updates/agent_2.0.0.tar.gz"
    assert ref_server.control.call("GET", "/download/updates/agent_2.0.0.tar.gz", headers={"cdn": "true"})[2] \
        == installer
    assert offers("platform=linux&version=2.0.0") == []
    assert [o["version"] for o in offers("platform=windows&urgent=false&version=1.0")] == ["2.0.1", "2.0.0"]
    assert offers("platform=windows&urgent=true&version=1.0") == [
        {"version": "2.0.1", "url": "https://cdn.example/agent_2.0.1.msi", "hash": "ab" * 32}]
    assert "hash" not in offers("platform=windows&urgent=false&version=1.0")[1]
    # A server told to misbehave offers the running version again.
    ref_server.control.add_update(platform="linux", version="2.0.0", content=installer, even_to_same_version=True)
    assert [o["version"] for o in offers("platform=linux&version=2.0.0")] == ["2.0.0"]


def test_tasks_carry_a_signed_hash_and_take_status_reports(ref_server):
    keys = ref_server.control.keys()
    module = "def run(**kwargs):\n    print('done')\n"
    ref_server.control.add_task(module=module, name="hello", params={"a": 1}, agent_uuid="u-1")
    ref_server.control.add_task(name="unsigned", url="{base_url}/download/none.py", hash_sha256="00",
                                omit=["signature"])

    def pending(agent):
        raw = ref_server.control.call("GET", "/api/task-execution/?agent__uuid=%s&status=0" % agent)[2]
        return json.loads(raw)["results"]

    signed, unsigned = pending("u-1")
    assert pending("u-2") == [unsigned]
    assert "signature" not in unsigned and unsigned["url"] == ref_server.url + "/download/none.py"
    body = ref_server.control.call("GET", urllib.parse.urlsplit(signed["url"]).path)[2]
    assert body.decode() == module and hashlib.sha256(body).hexdigest() == signed["hash_sha256"]
    verify_pss(keys["server_public_key"], signed["hash_sha256"].encode(), signed["signature"])

    for status in (1, 2, 4):
        patch = {"status": status, "stdout": "done\n", "stderr": "", "agent_uuid": "u-1"}
        assert ref_server.control.call("PATCH", "/api/task-execution/%s/" % signed["pk"], patch)[0] == 200
    assert pending("u-1") == [unsigned]


def test_agent_lifecycle_endpoints(ref_server):
    agent_uuid = new_agent(ref_server)
    status_path = "/api/agent/%s/status/" % agent_uuid
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    steps = [  # method, path, body, headers, expected status, expected answer subset
        ("GET", status_path, None, {}, 200, {"agent_status": "tracked"}),
        ("POST", "/api/agent-error/", {"agent_uuid": agent_uuid, "message": "boom", "level": 40}, {}, 201,
         {"level": 40}),
        ("POST", "/api/agent-error/", "not json", {"Content-Type": "application/json"}, 400, {}),
        ("POST", "/api/agent-uninstall/", "agent_uuid=" + agent_uuid, form, 200, {"agent_uuid": agent_uuid}),
        ("GET", status_path, None, {}, 200, {"agent_status": "not found"}),
    ]
    for method, path, body, headers, expected_status, expected in steps:
        status, _, raw = ref_server.control.call(method, path, body, headers)
        assert status == expected_status, (method, path, raw)
        answer = json.loads(raw)
        assert {k: answer.get(k) for k in expected} == expected
    created = ref_server.control.requests(path="/api/agent/")[0]
    assert created["json"] == {"version": "1.2.3", "installed_with_secret_key": False}
    assert ref_server.control.requests(path="/api/agent-error/")[0]["json"]["message"] == "boom"


def test_reset_with_state_forgets_everything(ref_server):
    agent_uuid = new_agent(ref_server)
    ref_server.control.config(agent_status="forced")
    ref_server.control.reset(state=True)
    assert ref_server.control.requests() == []
    assert ref_server.control.state()["agents"] == {}
    raw = ref_server.control.call("GET", "/api/agent/%s/status/" % agent_uuid)[2]
    assert json.loads(raw) == {"agent_status": "not found"}


def test_bad_control_requests_are_refused(ref_server):
    for command, body in (("config", {"no_such_setting": 1}), ("script", {"path": "/x", "responses": []}),
                          ("files", {"name": "../escape", "content": "x"})):
        assert ref_server.control.call("POST", "/_control/" + command, body)[0] == 400
    assert ref_server.control.state()["files"] == {}
