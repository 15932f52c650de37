"""The systemd unit of packaging/linux, checked by systemd's own verifier."""

import os
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(REPO, "packaging", "linux", "holdra-agent.service")

# systemd reads the unit file; how the agent was built does not matter to it.
pytestmark = pytest.mark.plain_build_only


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_unit_passes_systemd_analyze_verify(tmp_path, build_dir):
    app = tmp_path / "app"
    app.mkdir()
    shutil.copy(os.path.join(build_dir, "agent", "agent"), app / "agent")
    with open(UNIT) as f:
        text = f.read().replace("@APP_PATH@", str(app))
    unit = tmp_path / "holdra-agent.service"
    unit.write_text(text)
    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True)
    # Only complaints about this unit count: the host's own units may be incomplete in a container.
    ours = [line for line in (result.stdout + result.stderr).splitlines() if "holdra-agent.service" in line]
    assert ours == [], "\n".join(ours)
    assert "Restart=always" in text
