#pragma once
// The load driver's own HTTP-01 answerer: a small plain-HTTP server (Beast, coroutines on a few
// threads) that serves GET /.well-known/acme-challenge/TOKEN with the key authorization a client
// put there, and 404 for anything else. Clients put a token before answering its challenge and
// take it away when the order is over, so the table holds only the validations in flight.

#include <cstdint>
#include <memory>
#include <string>

namespace acme_load {

class Http01Responder {
public:
    // Listens on `address`:`port` (port 0: any free port); throws when it cannot.
    Http01Responder(const std::string& address, std::uint16_t port, unsigned threads);
    ~Http01Responder();
    Http01Responder(const Http01Responder&) = delete;
    Http01Responder& operator=(const Http01Responder&) = delete;

    void put(const std::string& token, const std::string& key_authorization);
    void erase(const std::string& token);

    std::uint16_t port() const;
    long served() const;    // challenge files answered
    long refused() const;   // requests answered 404 (an unknown token or another path)
    double cpu_seconds() const;  // spent on the responder's threads so far

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace acme_load
