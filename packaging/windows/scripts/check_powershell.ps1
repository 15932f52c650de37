# Run by the agent doctor: PowerShell works when this script writes nothing on
# standard error.
$ErrorActionPreference = 'Stop'
Write-Output ("PowerShell " + $PSVersionTable.PSVersion.ToString())
