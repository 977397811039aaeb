/*
 * Builds the PowerShell texts for a Windows CA host and runs none of them. Each script joins fixed
 * lines with values from the target and the arguments. Submission and retrieval share one frame:
 * three temporary files are named, a try block starts certreq, its captured output is read back,
 * and a finally block removes the files. The pieces meet in script variables such as $outFile and
 * $errFile, so a rename must reach each piece that uses them.
 */
#include "acme/signer/powershell_scripts.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace drelm::acme::signer {
namespace {

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> bytes{};
    base::fill_random_or_exit(bytes);
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) value = (value << 8) | b;
    return value;
}

// Joins the pieces into one text (a chain of `+` on strings trips g++ 12's -Wrestrict).
template <typename... Pieces>
std::string cat(const Pieces&... pieces) {
    std::string out;
    (out.append(std::string_view(pieces)), ...);
    return out;
}

// The three temporary files of one run, removed by the `finally` block whatever happens.
std::string temp_paths(std::string_view main_var, std::string_view main_name, std::string_view out_name,
                       std::string_view err_name, const FileTag& tag, std::string_view main_ext) {
    // Only the first variable name varies, because the code that starts certreq, reads its output
    // and cleans up spells out $outFile and $errFile. With tag 42-fedcba9876543210, retrieval's
    // first file is drelm-cert-42-fedcba9876543210.cer.
    return cat("$", main_var, " = Join-Path $env:TEMP 'drelm-", main_name, "-", tag.text(), ".", main_ext, "'\n",
               "$outFile = Join-Path $env:TEMP 'drelm-", out_name, "-", tag.text(), ".txt'\n",
               "$errFile = Join-Path $env:TEMP 'drelm-", err_name, "-", tag.text(), ".txt'\n");
}

// certreq started so that its output goes to files; -rpc keeps it from opening dialogs, which
// would block a WinRM session.
std::string start_certreq(std::string_view arguments) {
    // The arguments come as quoted PowerShell literals separated by commas. -PassThru puts a
    // process object in $proc, and -Wait holds the script until certreq has ended, so ExitCode and
    // both files can be read afterwards.
    return cat("    $proc = Start-Process -FilePath \"certreq\" -ArgumentList @(", arguments,
               ") -NoNewWindow -Wait -PassThru -RedirectStandardOutput $outFile -RedirectStandardError $errFile\n");
}

std::string finally_remove(std::string_view main_var) {
    // The leading brace closes the try block that the caller opened. SilentlyContinue overrides
    // the Stop preference, since a file may be missing, such as $certFile after a failed
    // retrieval.
    return cat("} finally {\n    Remove-Item -Path $", main_var, ", $outFile, $errFile -Force -ErrorAction SilentlyContinue\n}\n");
}

// Out-String turns the lines into one string. On an array, -match would filter the elements and
// leave $Matches unset, so no request number could be taken from it.
constexpr std::string_view kReadOutput = "Get-Content -Path $outFile -ErrorAction SilentlyContinue | Out-String";
constexpr std::string_view kReadErrors = "Get-Content -Path $errFile -ErrorAction SilentlyContinue | Out-String";

}  // namespace

FileTag FileTag::random_submission() { return submission(base::Uuid::new_v4(), random_u64()); }
FileTag FileTag::random_retrieval(std::uint32_t request_id) { return retrieval(request_id, random_u64()); }
FileTag FileTag::submission(const base::Uuid& id, std::uint64_t random) {
    return FileTag(fmt::format("{}-{:016x}", id.to_string(), random));
}
FileTag FileTag::retrieval(std::uint32_t request_id, std::uint64_t random) {
    return FileTag(fmt::format("{}-{:016x}", request_id, random));
}

Base64Text Base64Text::encode(std::string_view text) { return Base64Text(base::base64_encode(base::as_bytes(text))); }

std::string PowerShellScripts::config_string() const {
    return cat(target_.host.text(), "\\", target_.ca_name.text());
}

std::string PowerShellScripts::health() const {
    return "$ErrorActionPreference = 'Stop'\n"
           "$version = (Get-Host).Version.ToString()\n"
           "$hostname = $env:COMPUTERNAME\n"
           "Write-Output \"WinRM OK: $hostname (PowerShell $version)\"\n";
}

std::string PowerShellScripts::ca_certificate() const {
    // A subject of "CN=Corp Issuing CA, DC=corp" is split at its commas and only the first part is
    // compared, so the CN must stand first.
    const std::string match = target_.thumbprint
                                  ? cat("$_.Thumbprint -eq '", target_.thumbprint->text(), "'")
                                  : cat("($_.Subject -split ',')[0].Trim() -eq 'CN=", target_.ca_name.text(), "'");
    // Under the Stop preference Write-Error ends the script, so Export is not reached with an
    // empty $cert. The content type Cert exports the certificate without a private key.
    return cat("$ErrorActionPreference = 'Stop'\n"
           "$stores = @('Cert:\\LocalMachine\\My', 'Cert:\\LocalMachine\\Root', 'Cert:\\LocalMachine\\CA')\n"
           "$cert = $stores | ForEach-Object { Get-ChildItem -Path $_ } | Where-Object { ",
               match,
               " } | Select-Object -First 1\n"
           "if (-not $cert) {\n"
           "    Write-Error \"CA certificate not found in LocalMachine cert stores (My, Root, CA)\"\n"
           "}\n"
           "$der = $cert.Export([System.Security.Cryptography.X509Certificates.X509ContentType]::Cert)\n"
           "Write-Output \"-----BEGIN CERTIFICATE-----\"\n"
           "Write-Output ([Convert]::ToBase64String($der, [Base64FormattingOptions]::InsertLineBreaks))\n"
           "Write-Output \"-----END CERTIFICATE-----\"\n");
}

std::string PowerShellScripts::submission(const FileTag& tag, const Base64Text& request, bool auto_approve) const {
    std::string s = "$ErrorActionPreference = 'Stop'\n";
    s += cat("$csr = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('", request.text(), "'))\n");
    s += temp_paths("reqFile", "req", "reqout", "reqerr", tag, "req");
    s += "try {\n";
    // WriteAllText writes UTF-8 without a byte order mark and adds no line end, so the file holds
    // just the decoded request.
    s += "    [System.IO.File]::WriteAllText($reqFile, $csr)\n";
    // Start-Process joins its arguments with spaces and adds no quotes, so the inner double quotes
    // keep a CA name such as Corp Issuing CA in one argument.
    s += start_certreq(cat("'-Submit', '-rpc', '-config', '\"", config_string(), "\"', '-attrib', '\"CertificateTemplate:",
                           target_.template_name.text(), "\"', $reqFile"));
    s += cat("    $result = ", kReadOutput, "\n");
    s += "    if ($proc.ExitCode -ne 0) {\n";
    s += cat("        $errMsg = ", kReadErrors, "\n");
    s += "        Write-Error \"certreq failed (exit $($proc.ExitCode)): $result $errMsg\"\n";
    s += "    }\n";
    // Takes 42 from RequestId: 42 and from RequestId: "42". The number is saved in $reqId at once,
    // because a later successful -match replaces $Matches.
    s += "    if ($result -match 'RequestId[:\\s]*\"?(\\d+)\"?') {\n";
    s += "        $reqId = $Matches[1]\n";
    if (auto_approve) {
        s += "        if ($result -match 'pending|Taken Under Submission') {\n";
        // The output is discarded so that the script prints nothing but the request number.
        s += "            certutil -resubmit $reqId 2>&1 | Out-Null\n";
        s += "        }\n";
    }
    s += "        Write-Output $reqId\n";
    s += "    } elseif ($result -match 'request\\s+(\\d+)') {\n";
    s += "        Write-Output $Matches[1]\n";
    s += "    } else {\n";
    s += "        Write-Error \"Failed to parse request ID from: $result\"\n";
    s += "    }\n";
    s += finally_remove("reqFile");
    return s;
}

std::string PowerShellScripts::retrieval(std::uint32_t request_id, const FileTag& tag) const {
    std::string s = "$ErrorActionPreference = 'Stop'\n";
    s += temp_paths("certFile", "cert", "retout", "reterr", tag, "cer");
    s += "try {\n";
    s += start_certreq(cat("'-Retrieve', '-rpc', '-config', '\"", config_string(), "\"', '\"", std::to_string(request_id),
                           "\"', $certFile"));
    s += "    if ($proc.ExitCode -ne 0) {\n";
    s += cat("        $result = ", kReadOutput, "\n");
    s += cat("        $errMsg = ", kReadErrors, "\n");
    s += "        Write-Error \"certreq retrieve failed (exit $($proc.ExitCode)): $result $errMsg\"\n";
    s += "    }\n";
    s += "    if (Test-Path -Path $certFile) {\n";
    s += "        $text = Get-Content -Path $certFile -Raw\n";
    // A file that already holds PEM text is printed as it is. Otherwise it is read again as raw
    // bytes, taken as DER and wrapped in PEM lines.
    s += "        if ($text -match '-----BEGIN CERTIFICATE-----') {\n";
    s += "            Write-Output $text\n";
    s += "        } else {\n";
    s += "            $bytes = [System.IO.File]::ReadAllBytes($certFile)\n";
    s += "            Write-Output \"-----BEGIN CERTIFICATE-----\"\n";
    s += "            Write-Output ([Convert]::ToBase64String($bytes, [Base64FormattingOptions]::InsertLineBreaks))\n";
    s += "            Write-Output \"-----END CERTIFICATE-----\"\n";
    s += "        }\n";
    s += "    } else {\n";
    s += cat("        $result = ", kReadOutput, "\n");
    // The three escapes are the UTF-8 bytes of a dash. The space after them ends the last escape,
    // which would otherwise take in hex digits that follow.
    s += "        Write-Error \"Certificate retrieval failed \xE2\x80\x94 no file created: $result\"\n";
    s += "    }\n";
    s += finally_remove("certFile");
    return s;
}

}  // namespace drelm::acme::signer
