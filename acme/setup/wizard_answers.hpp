#pragma once
// What the setup interview learned, handed whole to the setup steps: the kind of CA to build, its
// signing algorithm, its names, where it is installed and how it is reached, and the optional
// features. Nothing writes this record to disk; the steps turn it into the installation's files.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/algo/algorithm_id.hpp"

namespace drelm::acme::setup {

enum class DeploymentType : std::uint8_t {
    Standalone2Tier = 0,
    Standalone3Tier = 1,
    WindowsSubCa = 2,
    WindowsProxy = 3,
    ImportPfx = 4,
};

// "Standalone 2-Tier", "Windows CA → Local Sub-CA", ... as the review screen shows it.
std::string_view review_name(DeploymentType deployment);

enum class CaAlgorithm : std::uint8_t {
    EcdsaP256 = 0,
    EcdsaP384 = 1,
    Ed25519 = 2,
    Rsa2048 = 3,
    Rsa3072 = 4,
    Rsa4096 = 5,
    MlDsa65 = 6,
    MlDsa65EcdsaP256 = 7,
};

inline constexpr std::array<CaAlgorithm, 8> kAllCaAlgorithms = {
    CaAlgorithm::EcdsaP256, CaAlgorithm::EcdsaP384, CaAlgorithm::Ed25519, CaAlgorithm::Rsa2048,
    CaAlgorithm::Rsa3072,   CaAlgorithm::Rsa4096,   CaAlgorithm::MlDsa65, CaAlgorithm::MlDsa65EcdsaP256,
};
// The ones offered while FIPS mode is on, in menu order.
inline constexpr std::array<CaAlgorithm, 4> kFipsCaAlgorithms = {
    CaAlgorithm::EcdsaP256, CaAlgorithm::EcdsaP384, CaAlgorithm::Rsa3072, CaAlgorithm::Rsa4096};

// "ecdsa-p256", ..., "ml-dsa-65-p256": what the configuration files and key-store entries record.
std::string_view stored_name(CaAlgorithm algorithm);
// The algorithm the steps generate keys with.
core::algo::AlgorithmId algorithm_id(CaAlgorithm algorithm);
// The menu line, inner runs of spaces included (they align the dashes).
std::string_view menu_item(CaAlgorithm algorithm);

enum class WebServerKind : std::uint8_t { Apache = 0, Nginx = 1, None = 2 };

// "Apache", "Nginx", "None".
std::string_view display_name(WebServerKind kind);

// How a Windows CA is reached over WinRM.
struct WindowsBridgeSettings {
    std::string hostname;
    std::string username;
    std::string password;
    std::string ca_name;
    std::string template_name = "WebServer";
    // The WinRM client speaks HTTPS only, on the signer's own default port.
    std::uint16_t port = 5986;
    bool use_https = true;
};

inline constexpr std::string_view kDefaultInstallPath = "/opt/drelm-acme";
inline constexpr std::string_view kDefaultBindAddress = "0.0.0.0";
inline constexpr std::uint16_t kDefaultAcmePort = 6446;
inline constexpr std::uint16_t kDefaultAdminUiPort = 6447;

struct WizardAnswers {
    std::string organization;
    std::string root_ca_name;
    std::string issuing_ca_name;
    std::string install_path{kDefaultInstallPath};
    std::string bind_address{kDefaultBindAddress};
    std::string external_hostname;
    std::vector<std::string> organizational_units;
    std::vector<std::string> domain_components;
    std::optional<std::string> pfx_path;
    std::optional<std::string> pfx_password;
    std::optional<std::string> csr_path;
    std::optional<WindowsBridgeSettings> windows_ca;
    std::uint16_t acme_port = kDefaultAcmePort;
    std::uint16_t admin_ui_port = kDefaultAdminUiPort;
    bool fips_mode = true;
    bool trust_ca = true;
    bool admin_ui = true;
    bool configure_proxy = false;
    // Absent when no web server was found (a detection of None is stored as absent).
    std::optional<WebServerKind> web_server;
    DeploymentType deployment = DeploymentType::Standalone3Tier;
    CaAlgorithm algorithm = CaAlgorithm::EcdsaP256;
};

}  // namespace drelm::acme::setup
