$ErrorActionPreference = 'Stop'
$version = (Get-Host).Version.ToString()
$hostname = $env:COMPUTERNAME
Write-Output "WinRM OK: $hostname (PowerShell $version)"
