#include <cstdio>

#include "acme/cli/version.hpp"

int main() {
    std::printf("drelm-acme %s\n", drelm::acme::cli::kVersion);
    return 0;
}
