#pragma once
// The PowerShell scripts the Windows AD CS signer runs on the CA host: the connectivity test,
// the CA-certificate export, the request submission (certreq -Submit, and certutil -resubmit of
// a pending request when auto-approval is on) and the certificate retrieval (certreq -Retrieve).
//
// The scripts are fixed texts filled only with typed values that need no quoting: the checked
// host, CA name, template and thumbprint of a WindowsCaTarget, generated file tags, a request
// number, and base64 text that the script decodes itself, so no request byte is ever script text.

#include <cstdint>
#include <string>
#include <string_view>

#include "acme/signer/windows_ca_config.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::signer {

// The unique part of the temporary file names of one script run.
class FileTag {
public:
    // "{uuid v4}-{16 hex digits}", both random.
    static FileTag random_submission();
    // "{request ID}-{16 hex digits}", the digits random.
    static FileTag random_retrieval(std::uint32_t request_id);
    // The same from given parts (tests).
    static FileTag submission(const base::Uuid& id, std::uint64_t random);
    static FileTag retrieval(std::uint32_t request_id, std::uint64_t random);

    const std::string& text() const { return text_; }

private:
    explicit FileTag(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Standard base64 (with "=" fill) of a text, which the script turns back into UTF-8 text.
class Base64Text {
public:
    static Base64Text encode(std::string_view text);
    const std::string& text() const { return text_; }

private:
    explicit Base64Text(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class PowerShellScripts {
public:
    explicit PowerShellScripts(WindowsCaTarget target) : target_(std::move(target)) {}

    // Prints "WinRM OK: {computer name} (PowerShell {version})".
    std::string health() const;
    // Prints the CA certificate as PEM, found by thumbprint or else by the CN of its subject in
    // the LocalMachine stores My, Root and CA; stops with an error when none matches.
    std::string ca_certificate() const;
    // Submits the request and prints its request number alone.
    std::string submission(const FileTag& tag, const Base64Text& request, bool auto_approve) const;
    // Retrieves the certificate of a request and prints it as PEM.
    std::string retrieval(std::uint32_t request_id, const FileTag& tag) const;

    // "{host}\{CA name}", as certreq's -config names the CA.
    std::string config_string() const;
    const WindowsCaTarget& target() const { return target_; }

private:
    WindowsCaTarget target_;
};

}  // namespace drelm::acme::signer
