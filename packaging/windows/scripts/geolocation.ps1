# Prints the computer's location as "geolocation:<latitude>|<longitude>" when
# the location service knows it within 20 seconds, and nothing otherwise.
$ErrorActionPreference = 'Stop'
try {
    Add-Type -AssemblyName System.Device
    $watcher = New-Object System.Device.Location.GeoCoordinateWatcher
    $watcher.Start()
    $deadline = (Get-Date).AddSeconds(20)
    while (($watcher.Status -ne 'Ready') -and ($watcher.Permission -ne 'Denied') -and ((Get-Date) -lt $deadline)) {
        Start-Sleep -Milliseconds 200
    }
    $location = $watcher.Position.Location
    $watcher.Stop()
    if (($watcher.Permission -ne 'Denied') -and -not $location.IsUnknown) {
        $culture = [System.Globalization.CultureInfo]::InvariantCulture
        Write-Output ("geolocation:" + $location.Latitude.ToString($culture) + "|" + $location.Longitude.ToString($culture))
    }
} catch {
    # No location service: nothing is printed.
}
