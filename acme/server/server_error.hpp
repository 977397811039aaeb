#pragma once
// The error of a start-up step or of serving: its text is what the process prints after "Error: "
// before it exits with status 1.

#include <string>
#include <utility>

namespace drelm::acme::server {

class ServerError {
public:
    explicit ServerError(std::string message) : message_(std::move(message)) {}
    const std::string& to_string() const { return message_; }

private:
    std::string message_;
};

}  // namespace drelm::acme::server
