#!/usr/bin/python3
"""Reference inventory server for the agent's end-to-end tests.

Implements the server side of every endpoint the agent calls, records every
request it receives, and lets tests change its answers through a control
interface under /_control/. It shares no code with the agent.

Listens on 127.0.0.1 only. The first line on standard output is
"LISTENING 127.0.0.1 <port>". Stops on SIGTERM, SIGINT, or when its standard
input (a pipe or a terminal) is closed. See README.md next to this file.
"""

import argparse
import base64
import copy
import datetime
import email.message
import fnmatch
import io
import json
import os
import re
import secrets
import signal
import ssl
import stat
import sys
import threading
import time
import urllib.parse
import uuid as uuidlib
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_crypto as sc  # noqa: E402

STAMP = "%Y%m%d-%H%M%S"
CONTROL_PREFIX = "/_control/"
DOWNLOAD_PREFIX = "/download/"
FINISHED_ACTION_STATES = {2, 4, 5, 6}  # external fail, success, fail, server time-out

DEFAULT_INVENTORY_DATA = {
    "query_interval": 3600,
    "encrypt_inventory": False,
    "inventory_interval": 7200,
    "alternative_urls": [],
    "urls_full_info": {},
    "metering_interval": 300,
    "metering_enabled": True,
    "resource_metering_interval": 300,
    "resource_metering_enabled": False,
    "update_metering_interval": 14400,
    "update_metering_enabled": True,
    "ad_request_enabled": False,
    "ad_limit_request": 0,
    "max_random_time_normal_report": 3600,
    "max_random_time_failed_report": 600,
    "max_random_time_restart_report": 1800,
    "software_deployment_enabled": False,
    "software_deployment_query_interval": 3600,
}


def default_config():
    return {
        "inventory_data": dict(DEFAULT_INVENTORY_DATA),  # merged into each inventory answer's "data"
        "inventory_data_omit": [],   # fields left out of that "data"
        "deliver_keys": True,        # inventory and resync answers carry the signed key fields
        "key_expiry_seconds": 3600,  # "expired_at" = now + this (negative: already expired)
        "key_overrides": {},         # key fields replaced before signing; null removes the field
        "spoil_signatures": [],      # signature fields damaged after signing
        "strict_tokens": False,      # answer 403 to an /api/ request whose token does not open
        "strict_identity": True,     # answer 400 to an /api/ request with malformed identity headers
        "agent_status": None,        # forced "agent_status" of GET /api/agent/{uuid}/status/
        "resync_new_uuid": False,    # a resync hands out a fresh uuid
        "new_uuids": [],             # uuids handed out next by POST /api/agent/, in order
        "more_packages": False,      # "more_packages" claim of the deployment list
        "jwt": {"exp_seconds": 3600, "claims": {}, "omit": [], "sign_with": "server"},
        "hostile": None,             # a hostile answer (see HOSTILE_MODES) for every /api/ request not scripted
    }


def utc_stamp(offset_seconds=0):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (now + datetime.timedelta(seconds=offset_seconds)).strftime(STAMP)


def header_param(value, param):
    msg = email.message.Message()
    msg["x"] = value
    return msg.get_param(param, header="x")


def parse_multipart(body, content_type):
    """Parts of a multipart/form-data body, in order: name, filename, content type, bytes."""
    boundary = header_param(content_type, "boundary")
    if not boundary:
        raise ValueError("multipart body without boundary")
    parts = []
    for chunk in body.split(b"--" + boundary.encode("latin-1"))[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, _, content = chunk.partition(b"\r\n\r\n")
        if content.endswith(b"\r\n"):
            content = content[:-2]
        headers = {}
        for line in head.decode("latin-1").split("\r\n"):
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        parts.append({
            "name": header_param(disposition, "name"),
            "filename": header_param(disposition, "filename"),
            "content_type": headers.get("content-type"),
            "data": content,
        })
    return parts


def header_text(value):
    """A header value as the sender wrote it: HTTP headers arrive as latin-1, the
    agent sends UTF-8."""
    try:
        return value.encode("latin-1").decode("utf-8")
    except UnicodeError:
        return value


def read_identity(headers):
    """The computer's identity headers of a request (lower-case names): "manufacturer",
    "model", "serial" as sent, "serials_dict" decoded, and "errors", what is wrong with
    them. A header is left out when its value is empty, so an empty one is an error;
    Serials-Dict must be base64 of the JSON text of an object whose values are text
    or null."""
    identity, errors = {}, []
    for name in ("manufacturer", "model", "serial"):
        if name in headers:
            identity[name] = header_text(headers[name])
            if not identity[name].strip():
                errors.append("%s: empty value" % name)
    if "serials-dict" in headers:
        try:
            serials = json.loads(base64.b64decode(headers["serials-dict"].encode("ascii"), validate=True)
                                 .decode("utf-8"))
        except ValueError as e:  # binascii, Unicode and JSON errors alike
            errors.append("serials-dict: not base64 of JSON text (%s: %s)" % (type(e).__name__, e))
        else:
            if not isinstance(serials, dict):
                errors.append("serials-dict: not a JSON object but %s" % type(serials).__name__)
            elif not all(v is None or isinstance(v, str) for v in serials.values()):
                errors.append("serials-dict: a value that is neither text nor null")
            else:
                identity["serials_dict"] = serials
    identity["errors"] = errors
    return identity


def safe_name(name):
    return re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(name or "")) or "unnamed"


def substitute_base_url(value, base_url):
    if isinstance(value, dict):
        return {k: substitute_base_url(v, base_url) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute_base_url(v, base_url) for v in value]
    if isinstance(value, str):
        return value.replace("{base_url}", base_url)
    return value


# Hostile answers: what a broken or malicious server can send. An answer is a
# map {"mode": MODE, ...parameters}; as a scripted answer it is
# {"hostile": MODE, ...parameters}, alone (the endpoint's own answer is made
# hostile) or with "status"/"body" (that answer is).
#   slow           the answer, one byte every "interval" seconds (default 1)
#   endless        the answer without a length, then "filler" (default "0,"
#                  repeated) every "interval" seconds (default 0) until the client
#                  goes or "limit" bytes (default 1 GiB) went out
#   deep           200 with {"data": [[[...]]]} nested "depth" levels (default 100000)
#   redirect_http  "redirect_status" (default 307) to "location" (default: this
#                  path on plain HTTP at this server's port)
#   garbage        the answer followed by "garbage" (default bytes that are not
#                  JSON), the length counting both
HOSTILE_MODES = ("slow", "endless", "deep", "redirect_http", "garbage")
DEFAULT_GARBAGE = "\u0000\u00ff<html>not json{{{"


def hostile_spec(value):
    """{"mode": ..., params} from a scripted answer or the "hostile" setting; None when not hostile."""
    if not value:
        return None
    if isinstance(value, str):
        value = {"mode": value}
    elif "hostile" in value:
        value = dict(value, mode=value["hostile"])
    if value.get("mode") not in HOSTILE_MODES:
        raise ControlError("unknown hostile mode %r (one of %s)" % (value.get("mode"), ", ".join(HOSTILE_MODES)))
    return value


class ControlError(Exception):
    pass


class ServerState:
    """Everything the server knows; every access holds `lock`."""

    def __init__(self, data_dir, server_key_pem, maker_key_pem, secret_key, salt, initial_config=None):
        self.lock = threading.RLock()
        self.data_dir = data_dir
        self.start_keys = (server_key_pem, maker_key_pem, secret_key, salt)
        self.initial_config = initial_config or {}
        self.reset(all_state=True)

    def reset(self, all_state):
        with self.lock:
            self.requests = []
            self.scripts = []
            if not all_state:
                return
            server_pem, maker_pem, secret_key, salt = self.start_keys
            self.config = default_config()
            self.set_keys(server_pem, maker_pem, secret_key, salt)
            self.agents = {}
            self.tasks = []
            self.actions = []
            self.updates = []
            self.files = {}
            self.apply_config(self.initial_config)

    def set_keys(self, server_pem=None, maker_pem=None, secret_key=None, salt=None):
        # loading checks the key, which takes a while for 4096 bits: load only what changed
        if server_pem and server_pem != getattr(self, "server_pem", None):
            self.server_key = sc.load_private(server_pem)
            self.server_pem = server_pem
        if maker_pem and maker_pem != getattr(self, "maker_pem", None):
            self.maker_key = sc.load_private(maker_pem)
            self.maker_pem = maker_pem
        if secret_key is not None:
            self.secret_key = secret_key
        if salt is not None:
            self.salt = salt

    # --- control operations -------------------------------------------------

    def apply_config(self, body):
        with self.lock:
            self.set_keys(body.get("server_private_key"), body.get("maker_private_key"),
                          body.get("secret_key"), body.get("salt"))
            for key, value in body.items():
                if key in ("server_private_key", "maker_private_key", "secret_key", "salt"):
                    continue
                if key in ("tasks", "actions", "updates"):
                    for item in value:
                        getattr(self, "add_" + key[:-1])(item)
                    continue
                if key not in self.config:
                    raise ControlError("unknown configuration key %r" % key)
                if key in ("inventory_data", "jwt"):
                    self.config[key].update(value)
                elif key == "hostile":
                    self.config[key] = hostile_spec(value)
                else:
                    self.config[key] = value

    def keys(self):
        with self.lock:
            return {
                "server_public_key": sc.public_pem(self.server_key),
                "server_private_key": self.server_pem,
                "maker_public_key": sc.public_pem(self.maker_key),
                "maker_private_key": self.maker_pem,
                "secret_key": self.secret_key,
                "salt": self.salt,
            }

    def add_script(self, body):
        responses = body.get("responses")
        if not isinstance(responses, list) or not responses:
            raise ControlError("a script needs a non-empty list of responses")
        for response in responses:
            if isinstance(response, dict) and "hostile" in response:
                hostile_spec(response)  # refused now rather than at the request
        with self.lock:
            self.scripts.append({
                "method": body.get("method", "*").upper(),
                "path": body.get("path", "*"),
                "responses": list(responses),
                "repeat": bool(body.get("repeat", False)),
            })

    def take_script(self, method, path):
        with self.lock:
            for script in self.scripts:
                if script["method"] not in ("*", method):
                    continue
                if not fnmatch.fnmatchcase(path, script["path"]):
                    continue
                if len(script["responses"]) == 1 and script["repeat"]:
                    return script["responses"][0]
                response = script["responses"].pop(0)
                if not script["responses"]:
                    self.scripts.remove(script)
                return response
        return None

    def add_file(self, body):
        name = body.get("name", "")
        if not name or name.startswith("/") or ".." in name.split("/"):
            raise ControlError("bad file name %r" % name)
        if "content_b64" in body:
            data = base64.b64decode(body["content_b64"])
        else:
            data = body.get("content", "").encode("utf-8")
        with self.lock:
            self.files[name] = data
        return {"name": name, "url": "{base_url}" + DOWNLOAD_PREFIX + name,
                "size": len(data), "sha256": sc.sha256_hex(data)}

    def add_agent(self, body):
        agent_uuid = body.get("uuid") or str(uuidlib.uuid4())
        with self.lock:
            self.agents[agent_uuid] = {"report_counter": int(body.get("report_counter", 0)),
                                       "uninstalled_at": None}
        return {"uuid": agent_uuid}

    def add_task(self, body):
        with self.lock:
            task = {k: v for k, v in body.items() if k not in ("module", "omit")}
            if "pk" not in task:
                # A test may give any pk, a hostile one included; the next free number otherwise.
                task["pk"] = 1 + max([t["pk"] for t in self.tasks if isinstance(t["pk"], int)], default=0)
            task.setdefault("name", "task %s" % task["pk"])
            task.setdefault("params", None)
            task.setdefault("status", 0)
            if "module" in body:
                info = self.add_file({"name": "tasks/task_%d.py" % len(self.tasks), "content": body["module"]})
                task.setdefault("url", info["url"])
                task.setdefault("hash_sha256", info["sha256"])
            if "hash_sha256" in task and "signature" not in task:
                task["signature"] = base64.b64encode(
                    sc.pss_sign(self.server_key, task["hash_sha256"].encode("ascii"))).decode("ascii")
            for key in body.get("omit", []):
                task.pop(key, None)
            self.tasks.append(task)
            return task

    def add_action(self, body):
        """A deployment action. With "script", builds the archive the way the
        agent expects it: a Fernet token (under the secret) of a zip whose
        module files are themselves Fernet tokens."""
        with self.lock:
            record = dict(body.get("record", {}))
            record.setdefault("id", 1 + max([a["record"]["id"] for a in self.actions], default=0))
            record.setdefault("device_plan_execution", 1)
            record.setdefault("package_execution", {"id": 1})
            if "script" in body:
                modules = {"main.py": body["script"]}
                modules.update(body.get("modules", {}))
                buffer = io.BytesIO()
                with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
                    for name, source in modules.items():
                        archive.writestr(name, sc.fernet_encrypt(self.secret_key, source, self.salt))
                    # Entries as given, not encrypted: what a hostile archive holds
                    # ("link" makes the entry a symbolic link to its content).
                    for entry in body.get("raw_entries", []):
                        info = zipfile.ZipInfo(entry["name"])
                        if entry.get("link"):
                            info.create_system = 3
                            info.external_attr = 0o120777 << 16
                        archive.writestr(info, entry.get("content", ""))
                encrypted = sc.fernet_encrypt(self.secret_key, buffer.getvalue(), self.salt)
                served = encrypted
                if body.get("tamper"):
                    # The file served differs from the one the hash was made of.
                    served = encrypted[:-8] + (b"AAAAAAAA" if encrypted[-8:] != b"AAAAAAAA" else b"BBBBBBBB")
                info = self.add_file({"name": "actions/action_%s.bin" % record["id"],
                                      "content_b64": base64.b64encode(served).decode("ascii")})
                record.setdefault("file_to_download", info["url"])
                record.setdefault("hash", sc.fernet_encrypt(self.secret_key, sc.sha256_hex(encrypted),
                                                            self.salt).decode("ascii"))
            action = {"record": record, "agent_uuid": body.get("agent_uuid"),
                      "status": int(body.get("status", 0)), "closed": bool(body.get("closed", False))}
            self.actions.append(action)
            return action

    def add_update(self, body):
        with self.lock:
            update = {"platform": body.get("platform", "linux"), "version": body["version"],
                      "urgent": bool(body.get("urgent", False)), "extra": body.get("extra", {}),
                      "even_to_same_version": bool(body.get("even_to_same_version", False))}
            if "content_b64" in body or "content" in body:
                name = body.get("filename") or "agent_%s.tar.gz" % update["version"]
                info = self.add_file({k: v for k, v in body.items() if k in ("content", "content_b64")}
                                     | {"name": "updates/" + name})
                update["url"], update["hash"] = info["url"], info["sha256"]
            for key in ("url", "hash"):
                if key in body:
                    update[key] = body[key]
            for key in body.get("omit", []):
                update.pop(key, None)
            if body.get("replace"):
                self.updates.clear()
            self.updates.append(update)
            return update

    def snapshot(self):
        with self.lock:
            return copy.deepcopy({
                "agents": self.agents, "tasks": self.tasks, "actions": self.actions,
                "updates": self.updates, "config": self.config,
                "files": {name: len(data) for name, data in self.files.items()},
            })

    # --- helpers of the endpoints -------------------------------------------

    def agent(self, agent_uuid, report_counter=0):
        if agent_uuid not in self.agents:
            self.agents[agent_uuid] = {"report_counter": report_counter, "uninstalled_at": None}
        return self.agents[agent_uuid]

    def new_uuid(self):
        if self.config["new_uuids"]:
            return self.config["new_uuids"].pop(0)
        return str(uuidlib.uuid4())

    def deliver_keys(self, body, agent_uuid):
        """Adds the key-delivery fields and their two signatures to an answer."""
        cfg = self.config
        if not cfg["deliver_keys"]:
            return body
        body["re_sync"] = base64.b64encode(self.secret_key.encode("utf-8")).decode("ascii")
        body["public_key"] = base64.b64encode(
            sc.public_pem(self.server_key).encode("ascii")).decode("ascii")
        body["uuid"] = agent_uuid
        body["expired_at"] = utc_stamp(cfg["key_expiry_seconds"])
        for key, value in cfg["key_overrides"].items():
            if value is None:
                body.pop(key, None)
            else:
                body[key] = value
        sc.sign_key_delivery(body, self.maker_key, self.server_key)
        for field in cfg["spoil_signatures"]:
            body[field] = sc.spoil_signature(body[field])
        return body

    def check_token(self, headers):
        token, token_type = headers.get("token"), headers.get("token-type")
        if token is None and token_type is None:
            return {"present": False}
        result = {"present": True, "type": token_type}
        try:
            result["message"] = sc.open_request_token(token or "", token_type, self.server_key,
                                                      self.maker_key, self.secret_key, self.salt)
            result["valid"] = isinstance(result["message"], dict)
        except Exception as e:  # any failure to open is what we record
            result["valid"] = False
            result["error"] = "%s: %s" % (type(e).__name__, e)
        return result

    def read_inventory(self, data, encrypted):
        """Unzips an uploaded inventory archive; decrypts and parses its JSON members."""
        result = {"encrypted": encrypted, "members": [], "documents": {}, "errors": {}}
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                result["members"] = archive.namelist()
                for name in result["members"]:
                    if not name.endswith(".json"):
                        continue
                    try:
                        raw = archive.read(name)
                        if encrypted:
                            raw = sc.fernet_decrypt(self.secret_key, raw, self.salt)
                        result["documents"][name] = json.loads(raw.decode("utf-8"))
                    except Exception as e:
                        result["errors"][name] = "%s: %s" % (type(e).__name__, e)
        except zipfile.BadZipFile as e:
            result["errors"][""] = "BadZipFile: %s" % e
        docs = list(result["documents"].values())
        result["document"] = docs[0] if docs else None
        return result


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ReferenceServer/1"

    # every method goes through one dispatcher
    def do_GET(self):
        self.dispatch()

    do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = do_GET

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("%s %s\n" % (utc_stamp(), fmt % args))

    # --- input and output ---------------------------------------------------

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body=b"", content_type="application/json", headers=None):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        hostile = getattr(self, "hostile", None)
        if hostile:
            self.hostile = None  # one answer per request
            return self.send_hostile(hostile, status, body, content_type, headers)
        record = getattr(self, "current_record", None)
        if record is not None:  # recorded before the client can read the answer and ask for it
            with self.state.lock:
                record["response"] = {"status": status}
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        return status

    def send_hostile(self, spec, status, body, content_type, headers):
        mode = spec["mode"]
        if mode == "deep":
            depth = int(spec.get("depth", 100000))
            status, body = 200, b'{"data": ' + b"[" * depth + b"]" * depth + b"}"
        elif mode == "garbage":
            garbage = spec.get("garbage", DEFAULT_GARBAGE)
            body += garbage.encode("utf-8") if isinstance(garbage, str) else bytes(garbage)
        elif mode == "redirect_http":
            status = int(spec.get("redirect_status", 307))
            location = spec.get("location") or "http://127.0.0.1:%d%s" % (self.server.server_port, self.path)
            headers = dict(headers or {}, Location=location)
            body = b""
        record = getattr(self, "current_record", None)
        if record is not None:
            with self.state.lock:
                record["response"] = {"status": status, "hostile": mode}
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if mode == "endless":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        self.end_headers()
        if self.command == "HEAD":
            return status
        try:
            if mode == "slow":
                interval = float(spec.get("interval", 1))
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(interval)
            elif mode == "endless":
                filler = spec.get("filler", "0," * 32768)
                filler = filler.encode("utf-8") if isinstance(filler, str) else bytes(filler)
                interval = float(spec.get("interval", 0))
                limit = int(spec.get("limit", 1 << 30))
                self.wfile.write(body)
                sent = len(body)
                while sent < limit:
                    self.wfile.write(filler)
                    sent += len(filler)
                    if interval:
                        self.wfile.flush()
                        time.sleep(interval)
            else:
                self.wfile.write(body)
        except OSError:  # the client went away: what a hostile answer is for
            self.close_connection = True
        return status

    def base_url(self):
        scheme = "https" if self.server.tls else "http"
        host = self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_port
        return "%s://%s" % (scheme, host)

    def describe(self, body):
        """The request as tests see it, with form fields, files and a parsed inventory."""
        url = urllib.parse.urlsplit(self.path)
        headers = {name.lower(): value for name, value in self.headers.items()}
        record = {
            "method": self.command,
            "path": url.path,
            "raw_query": url.query,
            "query": {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()},
            "headers": headers,
            "header_names": list(self.headers.keys()),
            "body_size": len(body),
        }
        ctype = headers.get("content-type", "")
        files = {}
        if ctype.startswith("multipart/form-data"):
            parts = parse_multipart(body, ctype)
            record["parts"] = [{k: p[k] for k in ("name", "filename", "content_type")} | {"size": len(p["data"])}
                               for p in parts]
            record["form"] = {p["name"]: p["data"].decode("utf-8", "replace")
                              for p in parts if p["filename"] is None}
            files = {p["name"]: p for p in parts if p["filename"] is not None}
            record["files"] = {name: {"filename": p["filename"], "content_type": p["content_type"],
                                      "size": len(p["data"]), "sha256": sc.sha256_hex(p["data"])}
                               for name, p in files.items()}
        else:
            record["body"] = body.decode("utf-8", "replace")
            if ctype.startswith("application/x-www-form-urlencoded"):
                record["form"] = {k: v[0] for k, v in urllib.parse.parse_qs(
                    record["body"], keep_blank_values=True).items()}
            try:
                record["json"] = json.loads(record["body"]) if body else None
            except ValueError:
                pass
        if "content" in files:
            encrypted = record["form"].get("encrypted", "").lower() == "true"
            record["inventory"] = self.state.read_inventory(files["content"]["data"], encrypted)
        if "logfile" in files:
            try:
                with zipfile.ZipFile(io.BytesIO(files["logfile"]["data"])) as archive:
                    record["logfile"] = {"members": archive.namelist()}
            except zipfile.BadZipFile as e:
                record["logfile"] = {"error": "BadZipFile: %s" % e}
        record["token"] = self.state.check_token(headers)
        record["identity"] = read_identity(headers)
        return record, files

    def save_uploads(self, seq, record, files):
        if not self.state.data_dir:
            return
        folder = os.path.join(self.state.data_dir, "uploads")
        os.makedirs(folder, exist_ok=True)
        for name, part in files.items():
            path = os.path.join(folder, "%04d-%s-%s" % (seq, safe_name(name), safe_name(part["filename"])))
            with open(path, "wb") as f:
                f.write(part["data"])
            record["files"][name]["saved"] = path

    # --- dispatch -----------------------------------------------------------

    def dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        try:
            body = self.read_body()
        except (ValueError, OSError) as e:
            self.close_connection = True
            return self.send(400, {"detail": "unreadable body: %s" % e})
        if path.startswith(CONTROL_PREFIX):
            return self.control(path[len(CONTROL_PREFIX):].strip("/"), body)
        try:
            record, files = self.describe(body)
        except Exception as e:  # a request we cannot take apart is still recorded
            record, files = {"method": self.command, "path": path,
                             "error": "%s: %s" % (type(e).__name__, e)}, {}
        with self.state.lock:  # the record is complete before anyone can read it
            record["seq"] = len(self.state.requests) + 1
            record["time"] = utc_stamp()
            self.save_uploads(record["seq"], record, files)
            self.state.requests.append(record)

        self.current_record = record
        self.hostile = None
        try:
            status = self.scripted(path)
            if status is None:
                if self.hostile is None and path.startswith("/api/"):
                    self.hostile = hostile_spec(self.state.config["hostile"])
                status = self.answer(path, record)
        finally:
            self.current_record = None
            self.hostile = None
        with self.state.lock:  # also for an answer never sent (a closed connection)
            record["response"] = dict(record.get("response") or {}, status=status)

    def scripted(self, path):
        """Applies the next scripted response for this request, if any."""
        response = self.state.take_script(self.command, path)
        if response is None:
            return None
        if response.get("delay"):
            time.sleep(float(response["delay"]))
        if response.get("close"):
            self.close_connection = True
            return "closed"
        self.hostile = hostile_spec(response) if "hostile" in response else None
        if not any(k in response for k in ("status", "body", "raw")):
            return None
        if "raw" in response:
            body = response["raw"]
        else:
            body = response.get("body", "")
        return self.send(int(response.get("status", 200)), body,
                         response.get("content_type", "application/json"), response.get("headers"))

    def answer(self, path, record):
        state = self.state
        if path.startswith("/api/") and state.config["strict_tokens"] and \
                record.get("token", {}).get("valid") is False:
            return self.send(403, {"detail": "Invalid token."})
        identity_errors = record.get("identity", {}).get("errors")
        if path.startswith("/api/") and state.config["strict_identity"] and identity_errors:
            return self.send(400, {"detail": "Bad identity headers: " + "; ".join(identity_errors)})
        if "error" in record:
            return self.send(400, {"detail": record["error"]})
        known_path = False
        for method, pattern, handler in ROUTES:
            match = re.fullmatch(pattern, path)
            if not match:
                continue
            known_path = True
            if self.command == method or (method == "GET" and self.command == "HEAD"):
                with state.lock:
                    result = handler(self, record, *match.groups())
                status, body = result[0], result[1]
                headers = result[2] if len(result) > 2 else None
                if isinstance(body, bytes):
                    return self.send(status, body, "application/octet-stream", headers)
                return self.send(status, body, headers=headers)
        if known_path:
            return self.send(405, {"detail": 'Method "%s" not allowed.' % self.command})
        return self.send(404, {"detail": "Not found."})

    # --- endpoints (called with the state lock held) ---------------------------

    def root(self, record):
        return 200, {"name": "reference server"}

    def create_agent(self, record):
        agent_uuid = self.state.new_uuid()
        self.state.agent(agent_uuid)
        return 201, {"uuid": agent_uuid, "report_counter": 0}

    def get_tasks(self, record):
        agent_uuid = record["query"].get("agent__uuid")
        wanted = int(record["query"].get("status") or 0)
        results = [t for t in self.state.tasks
                   if t["status"] == wanted and t.get("agent_uuid") in (None, agent_uuid)]
        return 200, {"count": len(results),
                     "results": substitute_base_url(copy.deepcopy(results), self.base_url())}

    def patch_task(self, record, task_id):
        task = next((t for t in self.state.tasks if str(t["pk"]) == task_id), None)
        if task is None:
            return 404, {"detail": "Not found."}
        body = record.get("json")
        if not isinstance(body, dict) or "status" not in body:
            return 400, {"detail": "status is required"}
        task["status"] = body["status"]
        task.setdefault("reports", []).append(body)
        return 200, {"pk": task["pk"], "status": task["status"]}

    def get_actions(self, record):
        state, jwt_cfg = self.state, self.state.config["jwt"]
        agent_uuid = record["query"].get("agent_uuid", "")
        results = [copy.deepcopy(a["record"]) for a in state.actions
                   if a["status"] == 0 and not a["closed"] and a["agent_uuid"] in (None, agent_uuid)]
        claims = {"exp": int(time.time()) + int(jwt_cfg["exp_seconds"]),
                  "agent_uuid": agent_uuid,
                  "results": substitute_base_url(results, self.base_url()),
                  "more_packages": state.config["more_packages"]}
        claims.update(jwt_cfg["claims"])
        for key in jwt_cfg["omit"]:
            claims.pop(key, None)
        key = state.maker_key if jwt_cfg["sign_with"] == "maker" else state.server_key
        return 200, {"results": jwt.encode(claims, key, algorithm="RS256")}

    def patch_action(self, record, action_id):
        action = next((a for a in self.state.actions if str(a["record"]["id"]) == action_id), None)
        if action is None:
            return 404, {"detail": "Not found."}
        if action["closed"]:
            return 409, {"detail": "The action is already closed."}
        body = record.get("json")
        if not isinstance(body, dict) or "agent_status" not in body:
            return 400, {"detail": "agent_status is required"}
        action["status"] = body["agent_status"]
        action.setdefault("reports", []).append(body)
        if action["status"] in FINISHED_ACTION_STATES:
            action["closed"] = True
        return 200, {"id": action["record"]["id"], "agent_status": action["status"]}

    def get_updates(self, record):
        query = record["query"]
        urgent = query.get("urgent", "").lower() == "true"
        results = []
        for update in self.state.updates:
            if update["platform"] != query.get("platform"):
                continue
            if update["version"] == query.get("version") and not update["even_to_same_version"]:
                continue
            if urgent and not update["urgent"]:
                continue
            offer = {k: update[k] for k in ("version", "url", "hash") if k in update}
            results.append(offer | update["extra"])
        return 200, {"count": len(results), "results": substitute_base_url(results, self.base_url())}

    def validate_server(self, record):
        return 200, {"status": "ok"}

    def agent_status(self, record, agent_uuid):
        forced = self.state.config["agent_status"]
        agent = self.state.agents.get(agent_uuid)
        status = forced or ("tracked" if agent and not agent["uninstalled_at"] else "not found")
        return 200, {"agent_status": status}

    def post_inventory(self, record):
        state, form = self.state, record.get("form", {})
        sent_uuid = form.get("agent_uuid") or None
        agent_uuid = sent_uuid or state.new_uuid()
        try:
            sent_counter = int(form.get("agent_report_counter") or 0)
        except ValueError:
            sent_counter = 0
        agent = state.agent(agent_uuid, sent_counter)
        agent["report_counter"] += 1
        data = {"agent_uuid": agent_uuid, "agent_report_counter": agent["report_counter"]}
        data.update(state.config["inventory_data"])
        for key in state.config["inventory_data_omit"]:
            data.pop(key, None)
        return 200, state.deliver_keys({"data": data}, sent_uuid or agent_uuid)

    def post_resync(self, record):
        state, form = self.state, record.get("form", {})
        sent_uuid = form.get("agent_uuid") or None
        agent = state.agent(sent_uuid) if sent_uuid else None
        current_uuid = sent_uuid
        if state.config["resync_new_uuid"] or not sent_uuid:
            current_uuid = state.new_uuid()
            state.agents[current_uuid] = dict(agent or {"report_counter": 0, "uninstalled_at": None})
        data = {"current_uuid": current_uuid,
                "current_report_counter": state.agents[current_uuid]["report_counter"]}
        # the agent checks the key fields against the identifier it asked with
        return 200, state.deliver_keys({"data": data}, sent_uuid or current_uuid)

    def post_agent_error(self, record):
        body = record.get("json")
        if not isinstance(body, dict):
            return 400, {"detail": "JSON object expected"}
        return 201, body

    def post_uninstall(self, record):
        agent_uuid = record.get("form", {}).get("agent_uuid", "")
        if not agent_uuid:
            return 400, {"detail": "agent_uuid is required"}
        self.state.agent(agent_uuid)["uninstalled_at"] = utc_stamp()
        return 200, {"agent_uuid": agent_uuid, "uninstalled_at": self.state.agents[agent_uuid]["uninstalled_at"]}

    def download(self, record, name):
        data = self.state.files.get(name)
        if data is None:
            return 404, {"detail": "Not found."}
        return 200, data

    # --- control interface --------------------------------------------------

    def control(self, command, raw_body):
        state = self.state
        try:
            body = json.loads(raw_body) if raw_body.strip() else {}
            if self.command == "GET" and command == "requests":
                with state.lock:
                    return self.send(200, json.dumps(state.requests))
            if self.command == "GET" and command == "keys":
                return self.send(200, state.keys())
            if self.command == "GET" and command == "state":
                return self.send(200, state.snapshot())
            if self.command == "GET" and command == "config":
                return self.send(200, state.snapshot()["config"])
            if self.command != "POST":
                return self.send(404, {"detail": "unknown control request"})
            if command == "reset":
                state.reset(all_state=bool(body.get("state", False)))
                return self.send(200, {"ok": True})
            if command == "script":
                state.add_script(body)
                return self.send(200, {"ok": True})
            if command == "config":
                state.apply_config(body)
                return self.send(200, state.snapshot()["config"])
            adders = {"agents": state.add_agent, "tasks": state.add_task, "actions": state.add_action,
                      "updates": state.add_update, "files": state.add_file}
            if command in adders:
                return self.send(200, adders[command](body))
            return self.send(404, {"detail": "unknown control request"})
        except (ControlError, ValueError, KeyError, TypeError) as e:
            return self.send(400, {"detail": "%s: %s" % (type(e).__name__, e)})


ROUTES = [
    ("GET", r"/", Handler.root),
    ("POST", r"/api/agent/", Handler.create_agent),
    ("GET", r"/api/task-execution/", Handler.get_tasks),
    ("PATCH", r"/api/task-execution/([^/]+)/", Handler.patch_task),
    ("GET", r"/api/software-deployment/agent-actions/", Handler.get_actions),
    ("PATCH", r"/api/software-deployment/agent-actions/([^/]+)/", Handler.patch_action),
    ("GET", r"/api/updates/", Handler.get_updates),
    ("GET", r"/api/validate-server/", Handler.validate_server),
    ("GET", r"/api/agent/([^/]*)/status/", Handler.agent_status),
    ("POST", r"/api/inventory/", Handler.post_inventory),
    ("POST", r"/api/agent-resync/", Handler.post_resync),
    ("POST", r"/api/agent-error/", Handler.post_agent_error),
    ("POST", r"/api/agent-uninstall/", Handler.post_uninstall),
    ("GET", DOWNLOAD_PREFIX + r"(.+)", Handler.download),
]


class ReferenceServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, state, tls_context=None, quiet=False):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.tls_context = tls_context
        self.tls = tls_context is not None
        self.quiet = quiet

    def finish_request(self, request, client_address):
        # the TLS handshake runs in the connection's own thread, so that a
        # client that stalls or refuses the certificate holds up nobody else
        if self.tls_context is None:
            return super().finish_request(request, client_address)
        try:
            tls_socket = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if not self.quiet:
                sys.stderr.write("%s TLS handshake failed: %s\n" % (utc_stamp(), e))
            return None
        try:
            return super().finish_request(tls_socket, client_address)
        finally:
            tls_socket.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Reference inventory server for end-to-end tests (127.0.0.1 only). "
                    "Prints 'LISTENING 127.0.0.1 <port>' first; stops on SIGTERM or when stdin closes.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one (default)")
    parser.add_argument("--tls-cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--server-key", help="PEM file of the server RSA private key (default: a new 2048-bit key)")
    parser.add_argument("--maker-key", help="PEM file of the maker RSA private key that signs "
                        "'challenge_response_tavrin' (default: a new 4096-bit key)")
    parser.add_argument("--secret-key", help="shared secret text (default: a random one)")
    parser.add_argument("--salt", default=sc.DEFAULT_SALT, help="salt of the Fernet key derivation")
    parser.add_argument("--config", help="JSON file applied like POST /_control/config")
    parser.add_argument("--data-dir", help="folder where uploaded files are stored")
    parser.add_argument("--quiet", action="store_true", help="no request log on stderr")
    parser.add_argument("--hostile", choices=HOSTILE_MODES,
                        help="answer every /api/ request in this hostile mode (README.md: Hostile answers)")
    return parser.parse_args(argv)


def read_text(path):
    with open(path, encoding="ascii") as f:
        return f.read()


def watches_stdin():
    """Stdin is watched only when it is a pipe, socket or terminal: /dev/null
    or a file would end the server at once."""
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode
    except (OSError, ValueError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or os.isatty(sys.stdin.fileno())


def main(argv=None):
    args = parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        sys.exit("--tls-cert and --tls-key go together")
    initial_config = None
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            initial_config = json.load(f)
    if args.hostile:
        initial_config = dict(initial_config or {}, hostile={"mode": args.hostile})
    state = ServerState(
        args.data_dir,
        read_text(args.server_key) if args.server_key else sc.generate_private_pem(2048),
        read_text(args.maker_key) if args.maker_key else sc.generate_private_pem(4096),
        args.secret_key if args.secret_key is not None else secrets.token_hex(16),
        args.salt, initial_config)

    tls_context = None
    if args.tls_cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)
    server = ReferenceServer(args.port, state, tls_context, args.quiet)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if watches_stdin():
        def watch():
            while os.read(sys.stdin.fileno(), 4096):
                pass
            stop.set()
        threading.Thread(target=watch, daemon=True).start()

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("LISTENING 127.0.0.1 %d" % server.server_port, flush=True)
    while not stop.wait(0.2):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
