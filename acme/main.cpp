/*
 * Prints the program name and kVersion, then exits with 0.
 */
#include <cstdio>

#include "acme/version.hpp"

int main() {
    std::printf("drelm-acme %s\n", drelm::acme::kVersion);
    return 0;
}
