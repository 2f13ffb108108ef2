// The root certificates a PostgreSQL store trusts for TLS, and the private
// files libpq reads them from.
//
// Roots: when neither SSL_CERT_FILE nor SSL_CERT_DIR is set, the operating
// system's bundle of roots trusted for server authentication; when either is
// set, only the PEM certificates of that file and of every file in the
// directories SSL_CERT_DIR lists (separated by ':'). Certificates that do
// not parse are skipped.
//
// libpq 15 takes its roots from one file, so the roots are written to a
// file named by their digest inside a directory of this process's own
// (mode 0700, file mode 0600), made once per process under the temporary
// directory and removed at exit. A file is written once and never changed,
// so a connection being made while another store loads other roots still
// reads the roots of its own store.
//
// Both functions are safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/postgres_settings.h"
#include "store/store_error.h"

namespace velmor::store::postgres_store {

// The trusted roots as one PEM text. StoreError::NativeRoots when not one
// certificate was found, carrying the load failures as "[a, b]".
std::expected<std::string, StoreError> load_trusted_roots();

// The private root file holding `roots_pem`, and a path in the private
// directory that never exists (for the client certificate, key, revocation
// list and password file that libpq must not find). StoreError::NativeRoots
// when the private file cannot be made.
std::expected<PinnedFiles, StoreError> pin_files(std::string_view roots_pem);

}  // namespace velmor::store::postgres_store
