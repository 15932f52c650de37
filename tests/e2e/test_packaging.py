"""The systemd unit of packaging/linux, checked by systemd's own verifier."""

import os
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(REPO, "packaging", "linux", "tavrin-ostrel-agent.service")

# systemd reads the unit file; how the agent was built does not matter to it.
pytestmark = pytest.mark.plain_build_only


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_unit_passes_systemd_analyze_verify(tmp_path, build_dir):
    app = tmp_path / "app"
    app.mkdir()
    shutil.copy(os.path.join(build_dir, "agent", "agent"), app / "agent")
    with open(UNIT) as f:
        text = f.read().replace("@APP_PATH@", str(app))
    unit = tmp_path / "tavrin-ostrel-agent.service"
    unit.write_text(text)
    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True)
    # Only complaints about this unit count: the host's own units may be incomplete in a container.
    ours = [line for line in (result.stdout + result.stderr).splitlines() if "tavrin-ostrel-agent.service" in line]
    assert ours == [], "\n".join(ours)
    service = service_settings(text)
    assert service["Restart"] == "always"
    # A private /tmp: no other user can prepare or swap what the agent's children put there.
    assert service["PrivateTmp"] == "yes"
    assert service["UMask"] == "0077"


def service_settings(text):
    """The key=value lines of the [Service] section."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings
