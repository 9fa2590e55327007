#pragma once
// The certificates the control plane's TLS answers are checked against, when the
// environment replaces the system's (SSL_CERT_FILE, SSL_CERT_DIR). Whoever could write
// them could answer for the control plane and receive the owner's API key, and the daemon
// may run as root: so they are held to the rule of files/trusted_file.hpp, and one that is
// not there (which another user could make later) or is of another kind is refused.

#include "schema_error/error_info.hpp"

namespace morvane::host_core::api {

// Nothing when SSL_CERT_FILE and SSL_CERT_DIR are unset, empty or out of other users'
// reach: SSL_CERT_FILE a file of root or this user that group and others cannot write,
// SSL_CERT_DIR a directory of root or this user that group and others cannot write (not
// even sticky: its names are the certificates), each reached through no directory or link
// another user could change. Failure: "untrusted SSL_CERT_FILE {path} ({why})" or
// "untrusted SSL_CERT_DIR {path} ({why})", naming the owner and mode, or the system's text
// for a name that leads to nothing ("No such file or directory"), "not a regular file".
Status check_tls_roots();

}  // namespace morvane::host_core::api
