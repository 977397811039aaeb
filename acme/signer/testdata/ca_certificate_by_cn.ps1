$ErrorActionPreference = 'Stop'
$stores = @('Cert:\LocalMachine\My', 'Cert:\LocalMachine\Root', 'Cert:\LocalMachine\CA')
$cert = $stores | ForEach-Object { Get-ChildItem -Path $_ } | Where-Object { ($_.Subject -split ',')[0].Trim() -eq 'CN=Corp Issuing CA' } | Select-Object -First 1
if (-not $cert) {
    Write-Error "CA certificate not found in LocalMachine cert stores (My, Root, CA)"
}
$der = $cert.Export([System.Security.Cryptography.X509Certificates.X509ContentType]::Cert)
Write-Output "-----BEGIN CERTIFICATE-----"
Write-Output ([Convert]::ToBase64String($der, [Base64FormattingOptions]::InsertLineBreaks))
Write-Output "-----END CERTIFICATE-----"
