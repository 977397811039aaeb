/*
 * Makes a separate copy of the server configuration, assigning the plain members and passing the
 * three secrets through clone_secret.
 */
#include "acme/server/server_config.hpp"

namespace drelm::acme::server {

namespace {

std::optional<base::SecretString> clone_secret(const std::optional<base::SecretString>& secret) {
    // An absent secret stays absent, so the copy still tells "not configured" from a secret that
    // is present.
    if (!secret) return std::nullopt;
    return secret->clone();
}

}  // namespace

AcmeServerConfig AcmeServerConfig::clone() const {
    // The copy starts from the struct's defaults, so a new member must also be added to this list.
    // Nothing reports one left out: without its line, a cert_validity_days of 30 would come back
    // as 90.
    AcmeServerConfig copy;
    copy.external_url = external_url;
    copy.ca_id = ca_id;
    copy.state_dir = state_dir;
    copy.terms_of_service = terms_of_service;
    copy.website = website;
    copy.caa_identities = caa_identities;
    copy.external_account_required = external_account_required;
    copy.auto_validate_challenges = auto_validate_challenges;
    copy.allow_wildcards = allow_wildcards;
    copy.dns_server = dns_server;
    copy.tls_cert = tls_cert;
    copy.tls_key = tls_key;
    copy.tls_key_pem = clone_secret(tls_key_pem);
    copy.admin_token = clone_secret(admin_token);
    copy.admin_credentials = admin_credentials;
    copy.cdp_url = cdp_url;
    copy.aia_base_url = aia_base_url;
    copy.http_challenge_dir = http_challenge_dir;
    copy.lockbox_passphrase = clone_secret(lockbox_passphrase);
    copy.client_ca = client_ca;
    copy.cert_validity_days = cert_validity_days;
    copy.cert_validity_minutes = cert_validity_minutes;
    copy.no_rate_limit = no_rate_limit;
    copy.allowed_domains = allowed_domains;
    copy.denied_domains = denied_domains;
    copy.domain_policy_source = domain_policy_source;
    copy.bind_addr = bind_addr;
    copy.test_winrm = test_winrm;
    return copy;
}

}  // namespace drelm::acme::server
