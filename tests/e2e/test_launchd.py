"""The launchd definition of packaging/macos, read with a property-list parser (no launchd here)."""

import os
import plistlib

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLIST = os.path.join(REPO, "packaging", "macos", "com.tavrin.ostrel.agent.plist")
UNIT = os.path.join(REPO, "packaging", "linux", "tavrin-ostrel-agent.service")
INSTALLATION = "/Library/Tavrin/Ostrel Agent"

# Nothing of the build is used.
pytestmark = pytest.mark.plain_build_only


def test_the_daemon_keeps_the_agent_running_from_its_installation():
    with open(PLIST, "rb") as f:
        job = plistlib.load(f)
    assert job["Label"] == "com.tavrin.ostrel.agent"
    # Started when loaded and again after every exit, as the Linux unit's Restart=always.
    assert job["RunAtLoad"] is True
    assert job["KeepAlive"] is True
    assert job["ProgramArguments"] == [INSTALLATION + "/agent"]
    assert job["WorkingDirectory"] == INSTALLATION
    assert job["Umask"] == 0o077
    assert job["ThrottleInterval"] == 5
    assert job["ExitTimeOut"] == 300
    assert set(job) <= {"Label", "ProgramArguments", "WorkingDirectory", "RunAtLoad", "KeepAlive",
                        "ThrottleInterval", "ExitTimeOut", "Umask", "ProcessType"}


def test_the_agent_runs_as_the_linux_service_runs_it():
    """The same command line as the systemd unit's ExecStart: the agent without options."""
    with open(UNIT) as f:
        [exec_start] = [line.split("=", 1)[1] for line in f if line.startswith("ExecStart=")]
    with open(PLIST, "rb") as f:
        job = plistlib.load(f)
    assert exec_start.strip().split()[1:] == job["ProgramArguments"][1:] == []
