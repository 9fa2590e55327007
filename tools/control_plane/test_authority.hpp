#pragma once
// A certificate authority made on the spot, for serving TLS on the loopback interface in
// tests: one self-signed CA and one server certificate it signed, all in PEM.

#include <string>
#include <vector>

#include "schema_error/error_info.hpp"

namespace morvane::control_plane {

struct TestAuthority {
    std::string ca_cert_pem;      // what a client trusts (SSL_CERT_FILE)
    std::string server_cert_pem;  // for the names and addresses asked for
    std::string server_key_pem;
};

// `names` are DNS names ("localhost") or IP addresses ("127.0.0.1") put into the server
// certificate's subject alternative names.
Result<TestAuthority> make_test_authority(const std::vector<std::string>& names);

}  // namespace morvane::control_plane
