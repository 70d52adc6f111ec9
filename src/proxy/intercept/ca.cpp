/*
 * Keeps the local certificate authority that TLS interception signs with. load_or_create_ca either
 * loads a PEM key and certificate pair from a directory or generates a P-256 pair and writes it
 * there through staged temporary files, then packs the key, certificates and authority key
 * identifier into a shared CaState. mint_leaf_blocking serves each host from the LeafCache, or
 * else signs a one-day leaf with a fresh P-256 key and caches it. Leaves take their issuer name
 * from a self-signed issuer rebuilt from the CA key with the fixed name, and their
 * authorityKeyIdentifier from the stored certificate, whose DER follows the leaf in each chain.
 * Library failures are reported through openssl_error, which takes the oldest queued error and
 * empties the queue.
 */
#include "proxy/intercept/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/output.h"
#include "core/owner_file.h"
#include "core/text.h"
#include "crypto/openssl_ptr.h"
#include "crypto/secret.h"
#include "proxy/http/ip_literal.h"
#include "proxy/intercept/ca_pem.h"
#include "proxy/intercept/owner_files.h"

namespace qb {

struct CaState::Impl {
  // The CA private key; it signs every leaf and, on load, the rebuilt issuer.
  UniquePtr<EVP_PKEY> key;
  // Supplies the issuer name of every leaf; its own encoding is never sent.
  UniquePtr<X509> issuer;
  // The certificate of cert_der, parsed once for every chain.
  UniquePtr<X509> cert;
  // Sent unchanged as the second certificate of every chain: the generated encoding, or the first
  // CERTIFICATE section of the loaded file.
  std::string cert_der;
  // The generated PEM, or the whole text of the loaded certificate file as it was read.
  std::string cert_pem;
  // The keyIdentifier of every leaf's authorityKeyIdentifier.
  std::string authority_key_id;
};

namespace {

using std::chrono::system_clock;

constexpr std::string_view kOrgName = "Quorbelt Proxy CA";
constexpr std::string_view kCommonName = "Quorbelt Proxy MITM CA";
// In seconds. The CA's notBefore lies one hour before creation, so a verifier whose clock runs up
// to an hour behind still accepts it.
constexpr long kCaBackdate = 3600;
constexpr long kCaLifetime = 34'300'800;  // 397 days
// A leaf is valid from 60 seconds before minting to 86,400 seconds (one day) after; the not_after
// the cache checks uses the same lifetime.
constexpr long kLeafBackdate = 60;
constexpr long kLeafLifetime = 86'400;

// The oldest error on this thread's queue as text (the queue is emptied), or the fallback.
std::string openssl_error(std::string_view fallback) {
  // ERR_get_error pops the oldest entry and the clear drops the rest, so a later failure on this
  // thread never reports these entries.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The message is "prefix: what"; for example, "leaf key" and "P-256 key generation failed" give
// "leaf key: P-256 key generation failed".
ProxyError fail(std::string_view code, std::string_view prefix, std::string_view what) {
  return proxy_error_new(code, fmt::format("{}: {}", prefix, what));
}

// The raw 32-byte digest as bytes, not hex; nullopt only when EVP_Digest fails.
std::optional<std::string> sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The two-pass i2d pattern: a null output pointer asks for the length, then the second call writes
// into a string of that size. A zero or negative length, or a second call that writes a different
// count, gives nullopt.
template <class T, class F>
std::optional<std::string> der_of(const T* obj, F i2d) {
  const int len = i2d(obj, nullptr);
  if (len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // i2d advances p past what it wrote, which is why a separate pointer is passed and out still
  // points at the start.
  if (i2d(obj, &p) != len) return std::nullopt;
  return out;
}

std::optional<std::string> spki_der(const EVP_PKEY* key) {
  return der_of(key, [](const EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
}

// The first 20 bytes of SHA-256 over the DER SubjectPublicKeyInfo.
std::optional<std::string> key_identifier(const EVP_PKEY* key) {
  auto spki = spki_der(key);
  if (!spki) return std::nullopt;
  auto md = sha256(*spki);
  if (!md) return std::nullopt;
  md->resize(20);
  return md;
}

// The first 20 bytes of SHA-256 over the raw public key (the uncompressed point), top bit
// cleared; the INTEGER written minimally.
UniquePtr<ASN1_INTEGER> serial_from_key(const EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  // The library allocates raw; owned frees it on every return below, including the len == 0 one.
  const std::size_t len = EVP_PKEY_get1_encoded_public_key(const_cast<EVP_PKEY*>(key), &raw);
  const OpensslBytesPtr owned(raw);
  if (len == 0) return nullptr;
  auto md = sha256(std::string_view(reinterpret_cast<const char*>(raw), len));
  if (!md) return nullptr;
  auto* bytes = reinterpret_cast<unsigned char*>(md->data());
  // RFC 5280 limits serials to 20 octets. A set top bit would need a leading zero byte in the DER
  // INTEGER, making 21, so clearing it keeps the value positive and within 20.
  bytes[0] &= 0x7f;
  // BN_bin2bn drops leading zero bytes, which gives the minimal encoding.
  UniquePtr<BIGNUM> bn(BN_bin2bn(bytes, 20, nullptr));
  if (!bn) return nullptr;
  return UniquePtr<ASN1_INTEGER>(BN_to_ASN1_INTEGER(bn.get(), nullptr));
}

// Appends the value as a new UTF8String RDN at the end (loc -1, set 0); false on any library
// failure.
bool add_name_entry(X509_NAME* name, int nid, std::string_view value) {
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

template <class T>
bool add_ext(X509* x, int nid, T* value, bool critical) {
  // The value is DER-encoded into a new extension; X509V3_ADD_DEFAULT fails if the certificate
  // already has one with this NID.
  return X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
}

// One identifier serves both extensions. The subject key identifier is the bare OCTET STRING;
// every other NID is treated as authorityKeyIdentifier, with the string as its keyIdentifier.
bool add_key_id_ext(X509* x, int nid, std::string_view id) {
  UniquePtr<ASN1_STRING> os(ASN1_OCTET_STRING_new());
  if (!os || ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(id.data()),
                                   static_cast<int>(id.size())) != 1) {
    return false;
  }
  if (nid == NID_subject_key_identifier) return add_ext(x, nid, os.get(), false);
  UniquePtr<AUTHORITY_KEYID> akid(AUTHORITY_KEYID_new());
  if (!akid) return false;
  // The AUTHORITY_KEYID now owns the string and frees it along with itself.
  akid->keyid = os.release();
  return add_ext(x, nid, akid.get(), false);
}

// Bit numbers follow the KeyUsage list: 0 is digitalSignature, 5 keyCertSign, 6 cRLSign. The
// extension is always marked critical.
bool add_key_usage(X509* x, std::initializer_list<int> bits) {
  UniquePtr<ASN1_STRING> ku(ASN1_BIT_STRING_new());
  if (!ku) return false;
  for (int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) return false;
  }
  return add_ext(x, NID_key_usage, ku.get(), true);
}

// Example: minting a leaf at now = T gives validity from T - 60 to T + 86,400.
bool set_validity(X509* x, std::time_t now, long backdate, long lifetime) {
  return ASN1_TIME_set(X509_getm_notBefore(x), now - backdate) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(x), now + lifetime) != nullptr;
}

const EVP_MD* signing_digest(EVP_PKEY* key) {
  // Ed25519 and Ed448 hash inside the signature; every other key signs SHA-256.
  if (EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448")) return nullptr;
  return EVP_sha256();
}

// Subject and validity of the CA certificate; everything else is fixed.
struct CaParams {
  UniquePtr<X509_NAME> name;
  // The creation instant; both CA validity bounds are offsets from it.
  std::time_t not_before_base = 0;
};

// The same name, organization then common name, becomes both subject and issuer of the CA, so a
// rebuilt issuer always carries the fixed name.
ProxyResult<CaParams> ca_params() {
  CaParams p;
  p.name.reset(X509_NAME_new());
  if (!p.name || !add_name_entry(p.name.get(), NID_organizationName, kOrgName) ||
      !add_name_entry(p.name.get(), NID_commonName, kCommonName)) {
    return fail(codes::QB_5007, "ca params", openssl_error("cannot build the CA name"));
  }
  p.not_before_base = std::time(nullptr);
  return p;
}

// The CA certificate of the parameters, self-signed with the key. A failure is the caller's
// step: its code, then "{step}: " and the library's text.
ProxyResult<UniquePtr<X509>> self_sign(const CaParams& params, EVP_PKEY* key, std::string_view code,
                                       std::string_view step) {
  // Each failure is the caller's code and step with the library's queued error, or the given text
  // when the queue is empty.
  const auto refuse = [&](std::string_view what) { return fail(code, step, openssl_error(what)); };
  UniquePtr<X509> x(X509_new());
  if (!x) return refuse("X509_new failed");
  // The serial depends only on the public key, so rebuilding from the same key gives the same
  // serial.
  auto serial = serial_from_key(key);
  if (!serial) return refuse("cannot derive the serial number from the public key");
  auto ski = key_identifier(key);
  if (!ski) return refuse("cannot encode the public key");
  UniquePtr<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
  if (!bc) return refuse("BASIC_CONSTRAINTS_new failed");
  // Any nonzero ASN1_BOOLEAN means TRUE; this marks the certificate as a CA.
  bc->ca = 0xff;
  // pathlen 0 allows only end-entity certificates below this CA, with no intermediates.
  bc->pathlen = ASN1_INTEGER_new();
  if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, 0) != 1) return refuse("cannot set pathlen");

  if (X509_set_version(x.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(x.get(), serial.get()) != 1 ||
      X509_set_subject_name(x.get(), params.name.get()) != 1 || X509_set_issuer_name(x.get(), params.name.get()) != 1 ||
      !set_validity(x.get(), params.not_before_base, kCaBackdate, kCaLifetime) || X509_set_pubkey(x.get(), key) != 1 ||
      !add_ext(x.get(), NID_basic_constraints, bc.get(), true) ||
      !add_key_usage(x.get(), {5, 6}) ||  // keyCertSign, cRLSign
      !add_key_id_ext(x.get(), NID_subject_key_identifier, *ski)) {
    return refuse("cannot build the CA certificate");
  }
  if (X509_sign(x.get(), key, signing_digest(key)) <= 0) return refuse("X509_sign failed");
  return x;
}

std::optional<std::string> cert_der(const X509* x) {
  return der_of(x, [](const X509* c, unsigned char** p) { return i2d_X509(c, p); });
}

UniquePtr<X509> parse_cert_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  UniquePtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Bytes after the first certificate make the parse fail rather than being ignored.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return x;
}

// The subjectKeyIdentifier as the certificate carries it, else computed from its public key.
std::optional<std::string> authority_key_id_for(X509* ca) {
  int crit = 0;
  UniquePtr<ASN1_STRING> ski(
      static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(ca, NID_subject_key_identifier, &crit, nullptr)));
  // A subjectKeyIdentifier the certificate carries is used as is, so leaves name the identifier
  // that the agent's copy of the CA presents.
  if (ski)
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski.get())),
                       static_cast<std::size_t>(ASN1_STRING_length(ski.get())));
  // A missing extension may leave entries on the error queue; clearing them keeps a later
  // openssl_error from reporting them.
  ERR_clear_error();
  const EVP_PKEY* pub = X509_get0_pubkey(ca);
  if (pub == nullptr) return std::nullopt;
  // The fallback computes the identifier the same way create_ca writes it.
  return key_identifier(pub);
}

std::optional<system_clock::time_point> asn1_time_point(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC, which is how ASN1 times are kept.
  const std::time_t secs = ::timegm(&tm);
  return system_clock::from_time_t(secs);
}

// Every filesystem failure here is QB_5007 with the message "op path: text".
ProxyError os_error_text_of(std::string_view op, const std::filesystem::path& p, std::string_view text) {
  return proxy_error_new(codes::QB_5007, fmt::format("{} {}: {}", op, path_text(p), text));
}

ProxyError os_error(std::string_view op, const std::filesystem::path& p, int err) {
  return os_error_text_of(op, p, os_error_text(err));
}

// mkdir -p with mode 0700 for the missing parts; an existing directory stays as it is.
ProxyResult<void> create_dirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  // Walks the components from the first, so "/a/b" checks "/", "/a" and "/a/b" in turn.
  for (const auto& part : dir) {
    cur /= part;
    struct stat st {};
    // stat follows links, so a link to a directory counts as an existing directory; anything else
    // in the way is ENOTDIR for the whole path.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error("create", dir, ENOTDIR);
      continue;
    }
    // Only a missing component is created; EACCES or any other stat error stops the walk.
    if (errno != ENOENT) return os_error("create", dir, errno);
    // EEXIST is accepted for a component that appeared between the stat and the mkdir. The process
    // umask still reduces the 0700.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create", dir, errno);
  }
  return {};
}

// The error opening the path for writing would give when a link or a directory is in its place:
// the move would otherwise replace the link or fail with its own text.
ProxyResult<void> check_placeable(const std::filesystem::path& p) {
  if (const int err = placement_error(p); err != 0) return os_error("open", p, err);
  return {};
}

// The staging and the moves are the owner-only writer's (core/owner_file.h), in this road's
// order: every failure below names the file in place and reads as writing that file straight
// would (open, write).

ProxyResult<void> write_staged(const std::filesystem::path& tmp, const std::filesystem::path& final_path,
                               std::string_view content) {
  if (auto staged = stage_file(tmp, as_bytes(content)); !staged) {
    // An Open step reads as "open" and every other step as "write", always naming the final path
    // rather than the temporary one.
    return os_error_text_of(staged.error().step == FileStep::Open ? "open" : "write", final_path, staged.error().text);
  }
  return {};
}

// A failed move is the open of final_path that writing it straight would fail.
ProxyResult<void> move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& final_path) {
  // Checked before the move, so a link or directory in the final place yields the open error
  // instead of being replaced.
  QB_TRY_VOID(check_placeable(final_path));
  if (auto placed = place_file(tmp, final_path); !placed) {
    // Checked again after a failed move: if a link or directory appeared in the meantime, its open
    // error takes precedence over the move's own text.
    QB_TRY_VOID(check_placeable(final_path));
    return os_error_text_of("open", final_path, placed.error().text);
  }
  return {};
}

// Both files go to temporary names first; the key moves into place before the certificate, and
// an old certificate is removed first, so a crash leaves either the old pair, the new pair, or
// a missing certificate (which makes the next start create a fresh pair).
ProxyResult<void> write_pair(const std::filesystem::path& dir, std::string_view cert_pem, std::string_view key_pem) {
  const auto cert_path = dir / kCaCertFileName;
  const auto key_path = dir / kCaKeyFileName;
  const auto cert_tmp = dir / (std::string(kCaCertFileName) + ".tmp");
  const auto key_tmp = dir / (std::string(kCaKeyFileName) + ".tmp");

  // Every step runs inside the lambda, so a failure at any point reaches the removal of both
  // temporary files below.
  auto steps = [&]() -> ProxyResult<void> {
    // In the order of the writes, before anything is written or moved.
    QB_TRY_VOID(check_placeable(cert_path));
    QB_TRY_VOID(check_placeable(key_path));
    QB_TRY_VOID(write_staged(cert_tmp, cert_path, cert_pem));
    QB_TRY_VOID(write_staged(key_tmp, key_path, key_pem));
    // Checked again just before the removal, after the staging; a link found now is reported, not
    // unlinked.
    QB_TRY_VOID(check_placeable(cert_path));
    // ENOENT means a first creation, when there is no old certificate.
    if (::unlink(cert_path.c_str()) != 0 && errno != ENOENT) return os_error("open", cert_path, errno);
    // The key goes first, so a certificate in place never sits beside an older key.
    QB_TRY_VOID(move_into_place(key_tmp, key_path));
    return move_into_place(cert_tmp, cert_path);
  };
  auto r = steps();
  if (!r) {
    ::unlink(cert_tmp.c_str());
    ::unlink(key_tmp.c_str());
    return r;
  }
  // Make the renames durable; the files themselves were synced above.
  sync_directory(dir);
  return {};
}

// Takes ownership of every part; the CaState holds them for as long as any shared pointer to it
// lives.
std::shared_ptr<CaState> new_ca_state(UniquePtr<EVP_PKEY> key, UniquePtr<X509> issuer, UniquePtr<X509> cert,
                                      std::string der, std::string pem, std::string akid) {
  auto impl = std::make_unique<CaState::Impl>();
  impl->key = std::move(key);
  impl->issuer = std::move(issuer);
  impl->cert = std::move(cert);
  impl->cert_der = std::move(der);
  impl->cert_pem = std::move(pem);
  impl->authority_key_id = std::move(akid);
  return std::make_shared<CaState>(std::move(impl));
}

ProxyResult<std::shared_ptr<CaState>> create_ca(const std::filesystem::path& dir) {
  // A fresh P-256 key on every creation. Nothing touches the disk until the certificate and both
  // encodings have succeeded.
  UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return fail(codes::QB_5007, "generate key", openssl_error("P-256 key generation failed"));
  QB_TRY(auto params, ca_params());
  QB_TRY(auto cert, self_sign(params, key.get(), codes::QB_5007, "self-sign"));
  auto der = cert_der(cert.get());
  if (!der) return fail(codes::QB_5007, "self-sign", openssl_error("cannot encode the certificate"));
  // The PEM wraps exactly the DER kept as cert_der, so both views hold the same bytes.
  std::string pem(pem_encode("CERTIFICATE", as_bytes(*der)).text());

  UniquePtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return fail(codes::QB_5007, "generate key", openssl_error("cannot encode the key as PKCS#8"));
  const int p8_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (p8_len <= 0) return fail(codes::QB_5007, "generate key", openssl_error("cannot encode the key as PKCS#8"));
  // The private key's DER and PEM live only in SecretBytes. The length from the sizing call must
  // match the write, or the encoding is refused.
  SecretBytes key_der(static_cast<std::size_t>(p8_len));
  unsigned char* out = key_der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) != p8_len) {
    return fail(codes::QB_5007, "generate key", openssl_error("cannot encode the key as PKCS#8"));
  }
  const SecretBytes key_pem = pem_encode("PRIVATE KEY", key_der.span());

  // Directories are made only now, so a failed generation leaves the disk unchanged.
  QB_TRY_VOID(create_dirs(dir));
  QB_TRY_VOID(write_pair(dir, pem, key_pem.text()));

  // Computed as self_sign computes the subjectKeyIdentifier, so the leaves' authorityKeyIdentifier
  // matches the new certificate.
  auto akid = key_identifier(key.get());
  if (!akid) return fail(codes::QB_5007, "self-sign", openssl_error("cannot encode the public key"));
  // A second copy serves as the issuer; load_ca rebuilds one instead.
  UniquePtr<X509> issuer(X509_dup(cert.get()));
  if (!issuer) return fail(codes::QB_5007, "self-sign", openssl_error("X509_dup failed"));
  return new_ca_state(std::move(key), std::move(issuer), std::move(cert), std::move(*der), std::move(pem),
                      std::move(*akid));
}

UniquePtr<EVP_PKEY> parse_private_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  UniquePtr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // The input must be exactly one PKCS#8 structure; trailing bytes make it fail.
  if (!p8 || p != der.data() + der.size()) return nullptr;
  return UniquePtr<EVP_PKEY>(EVP_PKCS82PKEY(p8.get()));
}

void warn_if_expired(X509* cert, const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  const auto end = asn1_time_point(X509_get0_notAfter(cert));
  // An unreadable notAfter, or one still in the future, gives no warning. An expired certificate
  // is still loaded and only reported.
  if (!end || *end > system_clock::now()) return;
  const std::time_t t = system_clock::to_time_t(*end);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  write_stderr(sanitize_for_log(fmt::format(
                   "WARNING: the local CA certificate {} expired on {:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC; "
                   "agents will refuse every intercepted connection. Delete {} and {} to make a new CA.",
                   path_text(cert_path), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   path_text(cert_path), path_text(key_path))) +
               "\n");
}

ProxyResult<std::shared_ptr<CaState>> load_ca(const std::filesystem::path& cert_path,
                                              const std::filesystem::path& key_path) {
  QB_TRY(auto cert_text, read_secret_file(cert_path));
  // Both files must be UTF-8 before any PEM parsing; failing either check is QB_5008.
  if (auto ok = check_utf8(cert_text); !ok) return fail(codes::QB_5008, "ca cert not UTF-8", ok.error().display());
  QB_TRY(auto&& key_read, read_secret_file(key_path));
  // The key text is copied into SecretBytes and the read buffer is wiped, so only the secret copy
  // remains.
  const SecretBytes key_text(as_bytes(key_read));
  secure_wipe(key_read);
  if (auto ok = check_utf8(key_text.text()); !ok) {
    return fail(codes::QB_5008, "ca key not UTF-8", ok.error().display());
  }

  // The first section is the key whatever its label says.
  UniquePtr<EVP_PKEY> key;
  {
    // Only the first PEM section is examined, and it must parse as PKCS#8; a file with no section
    // is refused.
    QB_TRY(auto section, pem_first_section(key_text.text(), "parse ca key"));
    if (!section) return fail(codes::QB_5008, "parse ca key", "no PEM section found");
    key = parse_private_key(section->der.span());
    if (!key) return fail(codes::QB_5008, "parse ca key", openssl_error("not a PKCS#8 private key"));
  }

  std::string der;
  {
    // Here only a section labelled CERTIFICATE counts; a missing section and an empty one give the
    // same error.
    QB_TRY(auto section, pem_first_section(cert_text, "parse ca cert", "CERTIFICATE"));
    if (section) der.assign(section->der.text());
    if (der.empty()) return proxy_error_new(codes::QB_5008, "no certificate in ca-cert.pem");
  }
  UniquePtr<X509> cert = parse_cert_der(der);
  if (!cert) return fail(codes::QB_5008, "parse ca cert", openssl_error("not a DER certificate"));

  QB_TRY(auto params, ca_params());
  // The issuer is rebuilt from the key and the fixed name, not taken from the file, so leaves name
  // the fixed subject even when the loaded certificate's subject differs. Its new validity and
  // signature are never sent.
  QB_TRY(auto issuer, self_sign(params, key.get(), codes::QB_5008, "rebuild issuer"));

  // A certificate made for another key would make every leaf fail at the agent with no hint.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return proxy_error_new(codes::QB_5008,
                           fmt::format("{} does not belong to the key in {}; delete both files and start again to "
                                       "create a new CA",
                                       path_text(cert_path), path_text(key_path)));
  }
  // Read from the loaded certificate, not the rebuilt issuer, so the leaves match what the agent
  // holds.
  auto akid = authority_key_id_for(cert.get());
  if (!akid) return fail(codes::QB_5008, "parse ca cert", openssl_error("cannot read the public key"));
  warn_if_expired(cert.get(), cert_path, key_path);
  // The whole certificate file text is kept as cert_pem.
  return new_ca_state(std::move(key), std::move(issuer), std::move(cert), std::move(der), std::move(cert_text),
                      std::move(*akid));
}

// Subject alternative name: an iPAddress for an IP literal, else a dNSName that must be ASCII.
ProxyResult<UniquePtr<GENERAL_NAMES>> leaf_san(std::string_view host) {
  const auto refuse = [](std::string_view what) { return fail(codes::QB_5007, "leaf params", what); };
  UniquePtr<GENERAL_NAME> gn(GENERAL_NAME_new());
  if (!gn) return refuse(openssl_error("GENERAL_NAME_new failed"));
  // An IP literal becomes its address octets under iPAddress and is not also given as a dNSName.
  if (const auto ip = parse_ip_literal(host)) {
    const auto bytes = ip->bytes();
    UniquePtr<ASN1_STRING> os(ASN1_OCTET_STRING_new());
    if (!os || ASN1_OCTET_STRING_set(os.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return refuse(openssl_error("cannot encode the address"));
    }
    GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, os.release());
  } else {
    // Only bytes of 0x80 and above are refused; the name is not checked in any other way.
    for (unsigned char c : host) {
      if (c >= 0x80) return refuse(fmt::format("dNSName {} is not ASCII", debug_quote(host)));
    }
    UniquePtr<ASN1_STRING> ia5(ASN1_IA5STRING_new());
    if (!ia5 || ASN1_STRING_set(ia5.get(), host.data(), static_cast<int>(host.size())) != 1) {
      return refuse(openssl_error("cannot encode the name"));
    }
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
  }
  UniquePtr<GENERAL_NAMES> names(GENERAL_NAMES_new());
  if (!names || sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) {
    return refuse(openssl_error("cannot build the names"));
  }
  // The stack now owns the name. Releasing it only after a successful push means a failed push
  // still frees it.
  gn.release();
  return names;
}

ProxyResult<SharedCertifiedKey> mint(const CaState::Impl& ca, std::string_view host, system_clock::time_point wall) {
  UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return fail(codes::QB_5007, "leaf key", openssl_error("P-256 key generation failed"));
  QB_TRY(auto san, leaf_san(host));

  const auto sign_error = [](std::string_view what) { return fail(codes::QB_5007, "sign leaf", openssl_error(what)); };
  UniquePtr<X509> x(X509_new());
  UniquePtr<X509_NAME> subject(X509_NAME_new());
  // The serial comes from the fresh leaf key, so each leaf gets its own.
  auto serial = serial_from_key(key.get());
  UniquePtr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
  if (!x || !subject || !serial || !eku) return sign_error("cannot build the leaf");
  ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
  if (server_auth == nullptr || sk_ASN1_OBJECT_push(eku.get(), server_auth) <= 0) {
    return sign_error("cannot build the extended key usage");
  }
  const std::time_t now = system_clock::to_time_t(wall);
  // The leaf's issuer is the rebuilt issuer's subject; its subject CN and SAN are the host as
  // given.
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(x.get(), serial.get()) != 1 ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(ca.issuer.get())) != 1 ||
      !add_name_entry(subject.get(), NID_commonName, host) || X509_set_subject_name(x.get(), subject.get()) != 1 ||
      !set_validity(x.get(), now, kLeafBackdate, kLeafLifetime) || X509_set_pubkey(x.get(), key.get()) != 1 ||
      !add_ext(x.get(), NID_subject_alt_name, san.get(), false) || !add_key_usage(x.get(), {0}) ||  // digitalSignature
      !add_ext(x.get(), NID_ext_key_usage, eku.get(), false) ||
      // Strict verifiers (Python 3.13 and later by default) refuse a leaf without one.
      !add_key_id_ext(x.get(), NID_authority_key_identifier, ca.authority_key_id)) {
    return sign_error("cannot build the leaf");
  }
  if (X509_sign(x.get(), ca.key.get(), signing_digest(ca.key.get())) <= 0) return sign_error("X509_sign failed");

  // The chain carries exactly the bytes signed; the parsed form is built from them.
  auto der = cert_der(x.get());
  if (!der) return sign_error("cannot encode the leaf");
  UniquePtr<X509> leaf = parse_cert_der(*der);
  if (!leaf) return sign_error("cannot parse the leaf");
  // A reference is taken before wrapping, so the leaf's CA pointer and the CaState each release
  // their own.
  if (X509_up_ref(ca.cert.get()) != 1) return sign_error("X509_up_ref failed");
  UniquePtr<X509> ca_ref(ca.cert.get());
  // Matches the notAfter written into the leaf; it is what the cache's find compares against.
  const auto not_after = system_clock::from_time_t(now + kLeafLifetime);
  return SharedCertifiedKey(std::make_shared<const CertifiedKey>(std::move(*der), ca.cert_der, std::move(leaf),
                                                                 std::move(ca_ref), std::move(key), not_after));
}

}  // namespace

CertifiedKey::CertifiedKey(std::string leaf_der, std::string ca_der, UniquePtr<X509> leaf, UniquePtr<X509> ca,
                           UniquePtr<EVP_PKEY> key, std::chrono::system_clock::time_point not_after)
    : leaf_(std::move(leaf)), ca_(std::move(ca)), key_(std::move(key)), not_after_(not_after) {
  chain_der_.reserve(2);
  chain_der_.push_back(std::move(leaf_der));
  chain_der_.push_back(std::move(ca_der));
}

CertifiedKey::~CertifiedKey() = default;

// A hit needs a monotonic age below kMaxAgeSeconds and a wall clock before the leaf's not_after. A
// stale entry stays in the map and is only not returned. Example: for an entry stored at monotonic
// second 100, a lookup at 100 + kMaxAgeSeconds misses.
SharedCertifiedKey LeafCache::find(std::string_view host, std::chrono::steady_clock::time_point now,
                                   std::chrono::system_clock::time_point wall_now) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(host);
  if (it == map_.end()) return nullptr;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count();
  if (age >= kMaxAgeSeconds || wall_now >= it->second.key->not_after()) return nullptr;
  return it->second.key;
}

// Eviction is first in, first out by insertion, not by use: a full cache drops the host inserted
// earliest. The queue holds each host once, since a replacement does not push it again.
void LeafCache::insert(const std::string& host, SharedCertifiedKey key, std::chrono::steady_clock::time_point now) {
  std::unique_lock lock(mu_);
  auto it = map_.find(host);
  if (it == map_.end()) {
    if (map_.size() >= kCapacity && !queue_.empty()) {
      map_.erase(queue_.front());
      queue_.pop_front();
    }
    queue_.push_back(host);
    map_.emplace(host, Entry{std::move(key), now});
    return;
  }
  // A replaced entry keeps its host's place in the queue.
  it->second = Entry{std::move(key), now};
}

std::size_t LeafCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

// Ignores age and expiry, unlike find.
bool LeafCache::contains(std::string_view host) const {
  std::shared_lock lock(mu_);
  return map_.find(host) != map_.end();
}

CaState::CaState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaState::~CaState() = default;

const std::string& CaState::cert_pem() const { return impl_->cert_pem; }
const std::string& CaState::cert_der() const { return impl_->cert_der; }

// stat follows links; any failure, not only ENOENT, counts as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

ProxyResult<std::shared_ptr<CaState>> load_or_create_ca(const std::filesystem::path& dir) {
  const auto cert_path = dir / kCaCertFileName;
  const auto key_path = dir / kCaKeyFileName;
  // The files are loaded only when both exist. If either is missing, create_ca makes a whole new
  // pair and overwrites the other.
  if (path_exists(cert_path) && path_exists(key_path)) return load_ca(cert_path, key_path);
  return create_ca(dir);
}

// The cache is checked again here. find and insert lock separately, so two threads that miss at
// once each mint, and the later insert replaces the earlier entry.
ProxyResult<SharedCertifiedKey> mint_leaf_blocking(CaState& ca, std::string_view host) {
  const auto& clocks = ca.clocks();
  if (auto hit = ca.leaf_cache().find(host, clocks.monotonic(), clocks.wall())) return hit;
  QB_TRY(auto leaf, mint(ca.impl(), host, clocks.wall()));
  ca.leaf_cache().insert(std::string(host), leaf, clocks.monotonic());
  return leaf;
}

}  // namespace qb
