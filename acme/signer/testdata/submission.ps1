$ErrorActionPreference = 'Stop'
$csr = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('LS0tLS1CRUdJTiBDRVJUSUZJQ0FURSBSRVFVRVNULS0tLS0KQUE9PQotLS0tLUVORCBDRVJUSUZJQ0FURSBSRVFVRVNULS0tLS0='))
$reqFile = Join-Path $env:TEMP 'drelm-req-3f2b8c1e-9a4d-4e7f-8b21-5c6d7e8f9a0b-0123456789abcdef.req'
$outFile = Join-Path $env:TEMP 'drelm-reqout-3f2b8c1e-9a4d-4e7f-8b21-5c6d7e8f9a0b-0123456789abcdef.txt'
$errFile = Join-Path $env:TEMP 'drelm-reqerr-3f2b8c1e-9a4d-4e7f-8b21-5c6d7e8f9a0b-0123456789abcdef.txt'
try {
    [System.IO.File]::WriteAllText($reqFile, $csr)
    $proc = Start-Process -FilePath "certreq" -ArgumentList @('-Submit', '-rpc', '-config', '"ca01.corp.example\Corp Issuing CA"', '-attrib', '"CertificateTemplate:WebServer"', $reqFile) -NoNewWindow -Wait -PassThru -RedirectStandardOutput $outFile -RedirectStandardError $errFile
    $result = Get-Content -Path $outFile -ErrorAction SilentlyContinue | Out-String
    if ($proc.ExitCode -ne 0) {
        $errMsg = Get-Content -Path $errFile -ErrorAction SilentlyContinue | Out-String
        Write-Error "certreq failed (exit $($proc.ExitCode)): $result $errMsg"
    }
    if ($result -match 'RequestId[:\s]*"?(\d+)"?') {
        $reqId = $Matches[1]
        if ($result -match 'pending|Taken Under Submission') {
            certutil -resubmit $reqId 2>&1 | Out-Null
        }
        Write-Output $reqId
    } elseif ($result -match 'request\s+(\d+)') {
        Write-Output $Matches[1]
    } else {
        Write-Error "Failed to parse request ID from: $result"
    }
} finally {
    Remove-Item -Path $reqFile, $outFile, $errFile -Force -ErrorAction SilentlyContinue
}
