$ErrorActionPreference = 'Stop'
$certFile = Join-Path $env:TEMP 'drelm-cert-42-fedcba9876543210.cer'
$outFile = Join-Path $env:TEMP 'drelm-retout-42-fedcba9876543210.txt'
$errFile = Join-Path $env:TEMP 'drelm-reterr-42-fedcba9876543210.txt'
try {
    $proc = Start-Process -FilePath "certreq" -ArgumentList @('-Retrieve', '-rpc', '-config', '"ca01.corp.example\Corp Issuing CA"', '"42"', $certFile) -NoNewWindow -Wait -PassThru -RedirectStandardOutput $outFile -RedirectStandardError $errFile
    if ($proc.ExitCode -ne 0) {
        $result = Get-Content -Path $outFile -ErrorAction SilentlyContinue | Out-String
        $errMsg = Get-Content -Path $errFile -ErrorAction SilentlyContinue | Out-String
        Write-Error "certreq retrieve failed (exit $($proc.ExitCode)): $result $errMsg"
    }
    if (Test-Path -Path $certFile) {
        $text = Get-Content -Path $certFile -Raw
        if ($text -match '-----BEGIN CERTIFICATE-----') {
            Write-Output $text
        } else {
            $bytes = [System.IO.File]::ReadAllBytes($certFile)
            Write-Output "-----BEGIN CERTIFICATE-----"
            Write-Output ([Convert]::ToBase64String($bytes, [Base64FormattingOptions]::InsertLineBreaks))
            Write-Output "-----END CERTIFICATE-----"
        }
    } else {
        $result = Get-Content -Path $outFile -ErrorAction SilentlyContinue | Out-String
        Write-Error "Certificate retrieval failed — no file created: $result"
    }
} finally {
    Remove-Item -Path $certFile, $outFile, $errFile -Force -ErrorAction SilentlyContinue
}
