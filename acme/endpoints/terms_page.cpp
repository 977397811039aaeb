/*
 * Produces the HTML terms-of-service page of the certificate authority from one page text compiled
 * into the program. The text carries a marker at each place where the authority's name belongs,
 * and rendering copies the text from front to back, putting the given name in place of each
 * marker. A second function hands out the same text with its markers still in it. Nothing is read
 * from disk and nothing is kept between calls, so the two functions can be called in any order and
 * each rendering depends only on the name passed in.
 */
#include "acme/endpoints/terms_page.hpp"

namespace drelm::acme::endpoints {
namespace {

// The raw string ends only at the closing parenthesis followed by TERMS and a quote, so the page
// can hold quotes, parentheses and backslashes unescaped, but never that sequence. The text starts
// right after the opening parenthesis, which makes the doctype the first bytes of the page, with
// no blank line before it. Markers must match kCaNamePlaceholder byte for byte: one spelled
// differently, say with a space inside the braces, would reach the reader as plain text. The
// single braces of the style sheet are ordinary text to the renderer.
constexpr std::string_view kTemplate = R"TERMS(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{CA_NAME}} — Terms of Service</title>
<style>
  :root {
    --bg: #0f1923;
    --card: #1a2636;
    --border: #2d3f52;
    --text: #e4e8ed;
    --muted: #8899aa;
    --accent: #4fc3f7;
    --warning: #ff9800;
    --danger: #f44336;
  }
  * { box-sizing: border-box; }
  body {
    margin: 0;
    background: var(--bg);
    color: var(--text);
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", sans-serif;
    line-height: 1.7;
  }
  .container { max-width: 800px; margin: 0 auto; padding: 2.5rem 1.25rem 3rem; }
  h1 { margin: 0 0 0.25rem; color: var(--accent); font-size: 2rem; }
  h2 { margin-top: 0; color: var(--accent); font-size: 1.25rem; }
  h3 { color: var(--text); font-size: 1.05rem; margin-bottom: 0.25rem; }
  a { color: var(--accent); }
  .subtitle { color: var(--text); font-size: 1.15rem; margin: 0; }
  .version { color: var(--muted); font-size: 0.9rem; margin: 0.25rem 0 2rem; }
  .section {
    background: var(--card);
    border: 1px solid var(--border);
    border-radius: 8px;
    padding: 1.25rem 1.5rem;
    margin-bottom: 1.25rem;
  }
  .alpha-notice {
    background: rgba(244, 67, 54, 0.12);
    border: 1px solid var(--danger);
    border-radius: 8px;
    padding: 1.25rem 1.5rem;
    margin-bottom: 1.5rem;
  }
  .alpha-notice h2 { color: var(--danger); }
  .highlight {
    border-left: 4px solid var(--accent);
    background: rgba(79, 195, 247, 0.08);
    padding: 0.75rem 1rem;
    margin: 1rem 0;
  }
  .warn-highlight {
    border-left: 4px solid var(--warning);
    background: rgba(255, 152, 0, 0.1);
    padding: 0.75rem 1rem;
    margin: 1rem 0;
  }
  .liability {
    border: 1px solid var(--warning);
    border-radius: 6px;
    padding: 0.75rem 1rem;
    margin: 1rem 0;
    text-transform: uppercase;
    font-size: 0.9rem;
  }
  .footer {
    color: var(--muted);
    font-size: 0.85rem;
    text-align: center;
    border-top: 1px solid var(--border);
    margin-top: 2rem;
    padding-top: 1.25rem;
  }
  code {
    font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
    background: var(--bg);
    border: 1px solid var(--border);
    border-radius: 4px;
    padding: 0.1rem 0.35rem;
    font-size: 0.9em;
  }
  ul { padding-left: 1.25rem; }
</style>
</head>
<body>
<div class="container">

<h1>{{CA_NAME}}</h1>
<p class="subtitle">Certificate Subscriber Agreement &amp; Terms of Service</p>
<p class="version">Version 1.0-alpha &nbsp;|&nbsp; Effective: February 2025</p>

<div class="alpha-notice">
  <h2>Alpha Software Notice</h2>
  <p>This certificate authority runs alpha software, provided for testing, evaluation and education only.</p>
  <ul>
    <li>{{CA_NAME}} is <strong>not a publicly trusted certificate authority</strong>. Its certificates are not included in any browser, operating-system or application trust store.</li>
    <li>Relying parties must import and trust the {{CA_NAME}} root certificate manually before any certificate it issues can be validated.</li>
    <li>Do not rely on these certificates in production or for anything whose failure would cause harm.</li>
    <li>No audit (WebTrust, ETSI or otherwise) has been performed on this certificate authority or its operation.</li>
  </ul>
  <p>By using this service you accept these limitations.</p>
</div>

<div class="section">
  <h2>1. Definitions</h2>
  <ul>
    <li><strong>"CA"</strong> means the {{CA_NAME}} certificate authority, including the software and systems that operate it.</li>
    <li><strong>"Subscriber"</strong> means the person or organisation that requests, receives and uses a Certificate.</li>
    <li><strong>"Relying Party"</strong> means anyone who relies on a Certificate or on a digital signature verified with one.</li>
    <li><strong>"Certificate"</strong> means an X.509 public-key certificate issued by the CA.</li>
    <li><strong>"Private Key"</strong> means the secret key that corresponds to the public key in a Certificate.</li>
    <li><strong>"ACME"</strong> means the Automatic Certificate Management Environment protocol defined in RFC 8555.</li>
  </ul>
</div>

<div class="section">
  <h2>2. Certificate Usage</h2>
  <h3>2.1 Permitted Uses</h3>
  <ul>
    <li>TLS server authentication for the domains validated in the order.</li>
    <li>Encryption of internal services and traffic between them.</li>
    <li>Development and testing environments.</li>
    <li>Education and research on public-key infrastructure and post-quantum cryptography.</li>
  </ul>
  <h3>2.2 Prohibited Uses</h3>
  <ul>
    <li>Any use outside the Extended Key Usage (EKU) stated in the Certificate.</li>
    <li>Code signing, document signing, e-mail signing or any other signing use the Certificate's EKU does not include.</li>
    <li>Production systems where a compromise or failure of the Certificate could cause harm to people, property or data.</li>
    <li>Impersonating any person, organisation, domain or service.</li>
    <li>Any unlawful purpose.</li>
  </ul>
</div>

<div class="section">
  <h2>3. Subscriber Obligations</h2>
  <p>The Subscriber agrees to:</p>
  <ul>
    <li>provide accurate and complete information in every certificate request;</li>
    <li>generate and protect the Private Key, and never share it with anyone not authorised to use it;</li>
    <li>request revocation within 24 hours of learning that the Private Key has been, or may have been, compromised;</li>
    <li>stop using a Certificate once it has been revoked or has expired;</li>
    <li>complete ACME domain validation only for domains the Subscriber controls;</li>
    <li>not interfere with, probe or disrupt the operation of the CA;</li>
    <li>keep control of every domain named in a Certificate for as long as the Certificate is in use.</li>
  </ul>
</div>

<div class="section">
  <h2>4. CA Obligations</h2>
  <p>The CA will, on a best-effort basis:</p>
  <ul>
    <li>validate control of each requested identifier before issuance;</li>
    <li>publish Certificate Revocation Lists (CRLs) at its distribution points;</li>
    <li>provide OCSP status information when that service is available;</li>
    <li>process revocation requests within 24 hours, best effort;</li>
    <li>follow RFC 8555 and the X.509 standards (RFC 5280) in what it issues and publishes;</li>
    <li>give notice of material changes to these terms or to its operation.</li>
  </ul>
</div>

<div class="section">
  <h2>5. Certificate Lifecycle</h2>
  <p>Certificates are requested, validated, issued, renewed and revoked through the ACME protocol. Each Certificate is valid from its notBefore to its notAfter time. Subscribers should renew well before expiry; automated ACME clients do so on their own. A revoked Certificate is listed on the CA's CRL until it expires.</p>
  <div class="highlight">Revocation can be requested with the Certificate's own Private Key or by the ACME account that ordered it.</div>
</div>

<div class="section">
  <h2>6. Limitation of Liability</h2>
  <div class="liability">The CA and its software are provided "as is", without warranty of any kind, express or implied. To the maximum extent permitted by law, the operators of the CA are not liable for any direct, indirect, incidental, special or consequential damages arising from the issuance, use of or reliance on any Certificate, or from the unavailability of the service.</div>
</div>

<div class="section">
  <h2>7. Indemnification</h2>
  <p>The Subscriber will indemnify and hold harmless the operators of the CA against any claims, losses and expenses arising from the Subscriber's use of a Certificate, a breach of these terms, or false information given in a certificate request.</p>
</div>

<div class="section">
  <h2>8. Trust Scope &amp; Relying Party Notice</h2>
  <p>{{CA_NAME}} is a private, experimental certificate authority.</p>
  <div class="warn-highlight">Relying parties must have imported the {{CA_NAME}} root certificate into their trust store themselves; nothing it issues is trusted by default anywhere. Relying parties should check a Certificate's validity period and revocation status before relying on it.</div>
</div>

<div class="section">
  <h2>9. Privacy &amp; Data Handling</h2>
  <h3>9.1 Data Collected</h3>
  <ul>
    <li>ACME account public keys;</li>
    <li>contact addresses given with an account;</li>
    <li>the domain names and other identifiers requested;</li>
    <li>issuance and revocation records;</li>
    <li>ACME request logs.</li>
  </ul>
  <h3>9.2 Data Use</h3>
  <p>The data is used only to operate the CA: to validate, issue and revoke Certificates, to contact Subscribers about their accounts and Certificates, and to investigate misuse. It is not sold or shared for marketing.</p>
  <h3>9.3 Data Retention</h3>
  <p>Certificate and revocation records are kept for at least seven years after the Certificate expires. Account data is kept for the life of the account.</p>
</div>

<div class="section">
  <h2>10. Governing Law &amp; Jurisdiction</h2>
  <p>These terms are governed by the laws of the jurisdiction in which the operator of the CA is established, and disputes are subject to the courts of that jurisdiction.</p>
</div>

<div class="section">
  <h2>11. Changes to Terms</h2>
  <p>These terms may change. The current version is always published at the <code>termsOfService</code> URL of the ACME directory. Continued use of the service after a change means acceptance of the new terms.</p>
</div>

<div class="section">
  <h2>12. Severability</h2>
  <p>If any provision of these terms is held invalid or unenforceable, the remaining provisions stay in full force and effect.</p>
</div>

<div class="section">
  <h2>13. Entire Agreement</h2>
  <p>These terms are the entire agreement between the Subscriber and the operators of the CA concerning Certificates, and replace any earlier understanding.</p>
</div>

<div class="section">
  <h2>14. Contact</h2>
  <p>Questions, revocation requests and reports of misuse go to the contact address published in the ACME directory or on the {{CA_NAME}} website.</p>
</div>

<div class="footer">
  <p>Powered by DRELM CA, a self-hosted ACME certificate authority.</p>
</div>

</div>
</body>
</html>
)TERMS";

}  // namespace

// Returns a view of the literal itself, not a copy. The literal has static storage, so the view
// stays valid for the whole run and the caller has nothing to free.
std::string_view terms_template() { return kTemplate; }

// Works in one pass over the template and never searches the page being built. A name that itself
// contains the marker is therefore inserted once as it stands and not expanded again, so the work
// is bounded by the template whatever the name is. An empty name simply removes the markers. The
// result is a string of its own that no longer depends on the storage behind `ca_name`.
std::string render_terms_page(std::string_view ca_name) {
    std::string page;
    // Room for sixteen names on top of the full template. The template holds eight markers, and
    // each one drops out as its name goes in, so the page fits without growing the buffer. With a
    // 10-byte name, 160 extra bytes are reserved while the names take 80. This affects speed only:
    // with more than sixteen markers the string might reallocate, but the page would still be
    // right.
    page.reserve(kTemplate.size() + 16 * ca_name.size());
    // Start of the template text not yet copied: everything before it is already in `page`, either
    // as it was or with the name in place of a marker.
    std::size_t from = 0;
    // `at` needs no initial value because the condition assigns it before anything reads it. The
    // step then moves `from` past the whole marker, so its bytes are neither copied nor matched
    // again. This relies on the marker not being empty: an empty one would be found at `from`
    // every time and the loop would never end.
    for (std::size_t at; (at = kTemplate.find(kCaNamePlaceholder, from)) != std::string_view::npos;
         from = at + kCaNamePlaceholder.size()) {
        // The text between the previous marker and this one. For the first marker, in the title
        // element, that is everything from the doctype through the opening title tag. Two adjacent
        // markers would give a length of zero, which appends nothing.
        page.append(kTemplate.substr(from, at - from));
        // Must follow the text before the marker and come before the next search, since the page
        // is built strictly in template order.
        page.append(ca_name);
    }
    // The loop stops when no marker is left, with the text after the last one still uncopied.
    // Without this line the page would break off in the contact section, losing the footer and the
    // closing tags. `from` is at most the template's size, so `substr` cannot throw, and a
    // template ending in a marker would give an empty rest. With no marker at all, `from` is still
    // 0 and the whole template is copied here.
    page.append(kTemplate.substr(from));
    return page;
}

}  // namespace drelm::acme::endpoints
