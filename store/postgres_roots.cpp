/*
 * Gathers trusted root certificates into one PEM text and places such a text in a file that only
 * this user can open. Loading walks files and directories into a shared Roots accumulator, where
 * read problems are noted but do not stop the walk; they surface only if no certificate was found
 * at all. Pinning obtains the per-process private directory, names the file by the digest of its
 * content, and writes it only when it is not there yet. The directory's path and owner are shared
 * state under one mutex, and an exit handler removes the directory.
 */
#include "store/postgres_roots.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/blake3.h"
#include "store/file_io.h"

namespace velmor::store::postgres_store {
namespace {

namespace fs = std::filesystem;

// Where the common Linux distributions keep the bundle of roots trusted for
// server authentication; the first that exists is used.
constexpr std::string_view kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                  // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                              // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, extracted
    "/etc/ssl/cert.pem",
};
// Without a bundle file, the certificate directories are read instead.
constexpr std::string_view kSystemDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Blocks with another label, such as "BEGIN TRUSTED CERTIFICATE", do not match and are passed
// over.
constexpr std::string_view kBeginCert = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCert = "-----END CERTIFICATE-----";

// Accumulates over all sources: `count` is the number of certificates in `pem`, repeats included,
// and `failures` holds one text per file or directory that could not be read.
struct Roots {
  std::string pem;
  size_t count = 0;
  std::vector<std::string> failures;
};

std::string os_error_text(int err) { return IoError::os(err).message(); }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Adds every CERTIFICATE block of `text` that parses; others are skipped.
void collect_certificates(std::string_view text, Roots& roots) {
  // The search resumes one byte after this marker, not after the block's end, so a BEGIN that
  // lacks its own END does not hide the certificate that follows it.
  for (size_t at = text.find(kBeginCert); at != std::string_view::npos; at = text.find(kBeginCert, at + 1)) {
    size_t end = text.find(kEndCert, at);
    if (end == std::string_view::npos) return;
    std::string_view block = text.substr(at, end + kEndCert.size() - at);
    // A memory BIO over existing bytes does not copy them, so `text` must stay alive while it is
    // read.
    std::unique_ptr<BIO, BioDeleter> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!in) continue;
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) continue;
    std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
    // Written out again from the parsed form, so comments and other text around the blocks never
    // reach the result.
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    // `data` points into memory that `out` owns; the append copies it before `out` is freed.
    roots.pem.append(data, static_cast<size_t>(len));
    ++roots.count;
  }
}

void load_file(const fs::path& path, Roots& roots) {
  auto text = file::read_regular(AT_FDCWD, path.c_str(), file::Links::Follow);
  if (!text) {
    roots.failures.push_back("could not load PEM file \"" + path.string() + "\": " + text.error().message());
    return;
  }
  // A readable file without certificates adds no failure.
  collect_certificates(*text, roots);
}

void load_dir(const fs::path& dir, Roots& roots) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    roots.failures.push_back("could not list directory \"" + dir.string() + "\": " + os_error_text(ec.value()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so an entry that cannot be examined, such as a dangling link, is
    // skipped without looking like a listing error. Subdirectories are not entered.
    std::error_code type_ec;
    if (fs::is_regular_file(it->path(), type_ec)) load_file(it->path(), roots);  // follows links
  }
  // A failed increment makes the iterator equal to the end, so the loop just stops; certificates
  // gathered before that are kept.
  if (ec) roots.failures.push_back("could not list directory \"" + dir.string() + "\": " + os_error_text(ec.value()));
}

void load_system_roots(Roots& roots) {
  std::vector<std::string_view> bundles(std::begin(kSystemBundles), std::end(kSystemBundles));
  // OpenSSL's built-in default path comes last, as a fallback to the fixed list.
  bundles.push_back(X509_get_default_cert_file());
  for (std::string_view bundle : bundles) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(bundle), ec)) {
      load_file(fs::path(bundle), roots);
      // Ends the search even if that bundle could not be read or held no certificate; the
      // directories serve only when no bundle file exists.
      return;
    }
  }
  bool any_dir = false;
  for (std::string_view dir : kSystemDirs) {
    std::error_code ec;
    if (fs::is_directory(fs::path(dir), ec)) {
      any_dir = true;
      load_dir(fs::path(dir), roots);
    }
  }
  if (!any_dir) roots.failures.push_back("no bundle of trusted root certificates was found on this system");
}

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

// ---- The private directory ----

std::mutex dir_mu;
fs::path private_dir_path;  // guarded by dir_mu
pid_t private_dir_owner = 0;  // guarded by dir_mu

void remove_private_dir() {
  // The path is cleared below, so a second call finds it empty and does nothing.
  std::lock_guard lock(dir_mu);
  // A forked child inherits the path; only the process that made the
  // directory removes it.
  if (private_dir_path.empty() || private_dir_owner != ::getpid()) return;
  std::error_code ec;
  fs::remove_all(private_dir_path, ec);
  private_dir_path.clear();
}

bool is_private_dir(const fs::path& dir) {
  struct stat st;
  // lstat does not follow links, so a link put in the directory's place fails the test. The mask
  // wants no group or other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and fails.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The directory, made on first use (and again if something removed it).
std::expected<fs::path, std::string> private_dir() {
  std::lock_guard lock(dir_mu);
  // In a forked child the process id differs, so the child makes a directory of its own and leaves
  // the parent's alone.
  if (!private_dir_path.empty() && private_dir_owner == ::getpid() && is_private_dir(private_dir_path)) {
    return private_dir_path;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "velmor-pg-XXXXXX").string();
  // mkdtemp replaces the X's inside `templ` itself, which afterwards holds the real path.
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected("could not make a private directory under \"" + base.string() + "\": " +
                           os_error_text(errno));
  }
  static std::once_flag cleanup_registered;
  // Registered once however often the directory is remade, as the handler reads the current path.
  // Both calls are needed because quick_exit does not run atexit handlers.
  std::call_once(cleanup_registered, [] {
    std::atexit(remove_private_dir);
    std::at_quick_exit(remove_private_dir);
  });
  private_dir_path = templ;  // mkdtemp made it with mode 0700
  private_dir_owner = ::getpid();
  return private_dir_path;
}

std::expected<void, std::string> write_private_file(const fs::path& dir, const fs::path& target, std::string_view bytes) {
  static std::atomic<uint64_t> counter{0};
  // Process id and counter keep concurrent writers apart, for example "tmp-4711-0" and
  // "tmp-4711-1". The file is in the target's directory, so the rename stays within one file
  // system and a reader sees a complete file or none.
  fs::path tmp = dir / ("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  if (auto written = file::write_file(AT_FDCWD, tmp.c_str(), bytes, file::Create::Exclusive, 0600); !written) {
    ::unlink(tmp.c_str());
    return std::unexpected("could not write \"" + tmp.string() + "\": " + written.error().message());
  }
  // Same digest, same content: replacing a file another store wrote at the
  // same moment changes nothing its connections read.
  if (auto renamed = file::rename_at(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str()); !renamed) {
    ::unlink(tmp.c_str());
    return std::unexpected("could not write \"" + target.string() + "\": " + renamed.error().message());
  }
  return {};
}

}  // namespace

std::expected<std::string, StoreError> load_trusted_roots() {
  Roots roots;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  // A variable that is set but empty still counts as set and keeps the system roots out.
  if (file || dirs) {
    if (file) load_file(fs::path(file), roots);
    if (dirs) {
      std::string_view list = dirs;
      for (;;) {
        size_t colon = list.find(':');
        // "/a:/b" gives "/a", then "/b"; with no colon left, substr takes the whole rest. An empty
        // part becomes an empty path, which fails to list and is noted.
        load_dir(fs::path(list.substr(0, colon)), roots);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
      }
    }
  } else {
    load_system_roots(roots);
  }
  // One certificate is enough for success, and the failures are then dropped. If every source was
  // readable but held none, the text is "[]".
  if (roots.count == 0) return std::unexpected(StoreError::NativeRoots{bracketed(roots.failures)});
  // A member is not moved implicitly on return, so this avoids copying the whole PEM text.
  return std::move(roots.pem);
}

std::expected<PinnedFiles, StoreError> pin_files(std::string_view roots_pem) {
  auto fail = [](std::string why) { return std::unexpected(StoreError(StoreError::NativeRoots{bracketed({std::move(why)})})); };
  auto dir = private_dir();
  if (!dir) return fail(std::move(dir.error()));
  PinnedFiles files;
  files.root_bundle = *dir / ("roots-" + blake3::hex_digest(std::span<const uint8_t>(
                                             reinterpret_cast<const uint8_t*>(roots_pem.data()), roots_pem.size())) +
                              ".pem");
  // Only a name; nothing here creates the file.
  files.absent_file = *dir / "absent";
  struct stat st;
  // Two threads may both find the file missing, since the lock is released once private_dir
  // returns; each then writes its own temporary file and renames it to the same name.
  bool present = ::lstat(files.root_bundle.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (!present) {
    if (auto written = write_private_file(*dir, files.root_bundle, roots_pem); !written) {
      return fail(std::move(written.error()));
    }
  }
  return files;
}

}  // namespace velmor::store::postgres_store
