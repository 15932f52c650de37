"""The one-shot inventory commands on this machine: -j KEY and --remocker P."""

import grp
import json
import os
import shutil
import subprocess

from cryptography.fernet import Fernet

import server_crypto
from agent_home import run_agent, scratch_install

SALT = os.environ.get("HOLDRA_SALT_AGENT_TOKEN") or server_crypto.DEFAULT_SALT
CATEGORIES = ["created_at", "platform", "hardware", "software", "operating_system", "status"]


def home_with_config(tmp_path, build_dir, **inventory_conf):
    return scratch_install(str(tmp_path / "agent_home"), build_dir, "https://inventory.invalid:443",
                           inventory_conf=inventory_conf)


def nameservers():
    with open("/etc/resolv.conf") as f:
        return [line.split()[1] for line in f if line.split()[:1] == ["nameserver"] and len(line.split()) > 1]


def test_print_inventory_describes_this_machine(tmp_path, build_dir):
    home = home_with_config(tmp_path, build_dir)
    workdir = tmp_path / "work"
    workdir.mkdir()
    result = run_agent(home, "-j", "", cwd=workdir)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert list(document) == CATEGORIES
    assert document["platform"] == "linux"
    # The file holds the same JSON text (encryption is off).
    assert (workdir / "inventory").read_text() == result.stdout.rstrip("\n")

    system = document["operating_system"]
    assert system["kernel"] == os.uname().release
    assert system["hostname"] == os.uname().nodename
    assert system["dns"] == nameservers()
    assert system["groups"] == [g.gr_name for g in grp.getgrall()]
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    assert abs(document["status"]["uptime"] - uptime) < 30

    programs = document["software"]["programs"]
    if shutil.which("dpkg-query"):
        listed = subprocess.run(["dpkg-query", "--show"], capture_output=True, text=True, check=True)
        assert len(programs) == len(listed.stdout.splitlines()) + 1
    own = [p for p in programs if p["name"] == "Tavrin Ostrel Agent"]
    assert [p["version"] for p in own] == ["1.2.3"], "the agent's own entry"


def test_print_inventory_needs_the_configuration(tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir)
    result = run_agent(home, "-j", "", cwd=tmp_path)
    assert result.returncode == 1
    assert "Failed to read config file" in result.stderr
    assert not (tmp_path / "inventory").exists()


def test_encrypted_inventory_decrypts_to_the_printed_document(tmp_path, build_dir):
    home = home_with_config(tmp_path, build_dir, encrypt_inventory=True)
    key = "k3y-from-the-console"
    assert run_agent(home, "--secret-key", key).returncode == 0
    workdir = tmp_path / "work"
    workdir.mkdir()

    # A wrong key, and the empty key, are refused and write nothing.
    for wrong in ["not-the-key", ""]:
        refused = run_agent(home, "-j", wrong, cwd=workdir)
        assert refused.returncode == 1
        assert "You need to enter a valid key to run this command" in refused.stderr
        assert refused.stdout == ""
        assert not (workdir / "inventory").exists()

    result = run_agent(home, "-j", key, cwd=workdir)
    assert result.returncode == 0, result.stderr
    token = (workdir / "inventory").read_bytes()
    assert b"hardware" not in token
    plain = Fernet(server_crypto.derive_fernet_key(key, SALT)).decrypt(token).decode()
    assert plain == result.stdout.rstrip("\n")
    assert list(json.loads(plain)) == CATEGORIES


def test_secret_key_from_standard_input(tmp_path, build_dir):
    # "--secret-key -": installers pass the key on standard input, never on a command line.
    home = home_with_config(tmp_path, build_dir, encrypt_inventory=True)
    agent = os.path.join(home, "agent")
    empty = subprocess.run([agent, "--secret-key", "-"], input="\n", capture_output=True, text=True, timeout=60)
    assert empty.returncode == 1
    assert "No secret key on standard input" in empty.stderr
    assert not os.path.exists(os.path.join(home, "etc", "secret_key"))

    key = "k3y-from-the-installer"
    stored = subprocess.run([agent, "--secret-key", "-"], input=key + "\r\n", capture_output=True, text=True,
                            timeout=60)
    assert stored.returncode == 0, stored.stderr
    workdir = tmp_path / "work"
    workdir.mkdir()
    assert run_agent(home, "-j", "-", cwd=workdir).returncode == 1
    assert run_agent(home, "-j", key, cwd=workdir).returncode == 0


def test_remocker_leaves_the_recording_and_the_document(tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir)
    pattern = str(tmp_path / "rec" / "here")
    os.makedirs(os.path.dirname(pattern))
    result = run_agent(home, "--remocker", pattern, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Recorded output to %s.out and mock files to %s*\n" % (pattern, pattern)
    assert sorted(os.listdir(os.path.dirname(pattern))) == ["here.out", "here_local.mock"]
    with open(pattern + ".out") as f:
        document = json.load(f)
    assert list(document) == CATEGORIES
    with open(pattern + "_local.mock") as f:
        recording = json.load(f)
    names = {call["call"] for call in recording["calls"]}
    assert {"linux.command.run", "linux.file.read", "linux.host.uname", "linux.users.logged_in"} <= names
