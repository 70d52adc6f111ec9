#include "proxy/intercept/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/openssl_ptr.h"
#include "support/process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace qb {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using test::file_mode;
using test::read_file;
using test::StderrCapture;
using test::TempDir;
using test::write_file;

std::string hex(std::string_view b) {
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

UniquePtr<X509> parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return UniquePtr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

UniquePtr<X509> parse_pem(const std::string& pem) {
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string spki(const EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(key, &buf);
  const OpensslBytesPtr owned(buf);
  std::string s(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  return s;
}

std::string name_der(const X509_NAME* name) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  X509_NAME_get0_der(const_cast<X509_NAME*>(name), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The serial the certificate should carry for its own public key.
std::string expected_serial_hex(X509* x) {
  unsigned char* raw = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(X509_get0_pubkey(x), &raw);
  const OpensslBytesPtr owned(raw);
  std::string point(reinterpret_cast<char*>(raw), n);
  EXPECT_EQ(point.size(), 65u);
  EXPECT_EQ(static_cast<unsigned char>(point[0]), 0x04);
  std::string s = sha256(point).substr(0, 20);
  s[0] = static_cast<char>(static_cast<unsigned char>(s[0]) & 0x7f);
  while (s.size() > 1 && s[0] == 0 && (static_cast<unsigned char>(s[1]) & 0x80) == 0) s.erase(0, 1);
  return hex(s);
}

std::string serial_content_hex(X509* x) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_INTEGER(serial, &der);
  const OpensslBytesPtr owned(der);
  std::string s(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  return hex(s.substr(2));  // tag and one-byte length
}

struct Ext {
  bool critical;
  std::string value_hex;
};

// Every extension by short name.
std::map<std::string, Ext> extensions(X509* x) {
  std::map<std::string, Ext> out;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* e = X509_get_ext(x, i);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    out[OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(e)))] = {
        X509_EXTENSION_get_critical(e) == 1,
        hex(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                             static_cast<std::size_t>(ASN1_STRING_length(v))))};
  }
  return out;
}

long long seconds_between(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, from, to), 1);
  return days * 86400LL + secs;
}

long long seconds_from_now(const ASN1_TIME* t) {
  UniquePtr<ASN1_TIME> now_t(ASN1_TIME_set(nullptr, std::time(nullptr)));
  return seconds_between(now_t.get(), t);
}

std::vector<std::pair<std::string, std::string>> name_entries(const X509_NAME* name, std::vector<int>* types) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* d = X509_NAME_ENTRY_get_data(e);
    out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)),
                                 static_cast<std::size_t>(ASN1_STRING_length(d))));
    if (types) types->push_back(ASN1_STRING_type(d));
  }
  return out;
}

std::shared_ptr<CaState> must_load(const std::filesystem::path& dir) {
  auto r = load_or_create_ca(dir);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : nullptr;
}

struct FileStamp {
  std::string content;
  timespec mtime;
  ino_t ino;
};
FileStamp stamp(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {read_file(p), st.st_mtim, st.st_ino};
}

void expect_pem_layout(const std::string& text, const std::string& label) {
  EXPECT_TRUE(text.starts_with("-----BEGIN " + label + "-----\n")) << text;
  EXPECT_TRUE(text.ends_with("-----END " + label + "-----\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
  }
}

TEST(CaFiles, CreateRoadWritesOwnerOnlyPemPairInNewDirectory) {
  TempDir tmp;
  const auto dir = tmp / "a" / "b";
  auto ca = must_load(dir);
  ASSERT_TRUE(ca);
  EXPECT_EQ(file_mode(tmp / "a"), 0700u);
  EXPECT_EQ(file_mode(dir), 0700u);
  for (const char* name : {"ca-cert.pem", "ca-key.pem"}) EXPECT_EQ(file_mode(dir / name), 0600u) << name;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2) << "no temporary file is left";

  const std::string cert_text = read_file(dir / "ca-cert.pem");
  EXPECT_EQ(ca->cert_pem(), cert_text);
  expect_pem_layout(cert_text, "CERTIFICATE");
  expect_pem_layout(read_file(dir / "ca-key.pem"), "PRIVATE KEY");

  auto from_file = parse_pem(cert_text);
  ASSERT_TRUE(from_file);
  unsigned char* der = nullptr;
  const int n = i2d_X509(from_file.get(), &der);
  const OpensslBytesPtr owned(der);
  EXPECT_EQ(ca->cert_der(), std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));

  // The key file is PKCS#8 for a P-256 key that matches the certificate.
  const std::string key_text = read_file(dir / "ca-key.pem");
  UniquePtr<BIO> bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
  EXPECT_EQ(X509_check_private_key(from_file.get(), key.get()), 1);
}

TEST(CaFiles, CaCertificateCarriesExactlyTheFields) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  auto x = parse_der(ca->cert_der());
  ASSERT_TRUE(x);

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(serial_content_hex(x.get()), expected_serial_hex(x.get()));
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1) << "self-signed";

  std::vector<int> types;
  const std::vector<std::pair<std::string, std::string>> want_name = {{"O", "Quorbelt Proxy CA"},
                                                                      {"CN", "Quorbelt Proxy MITM CA"}};
  EXPECT_EQ(name_entries(X509_get_subject_name(x.get()), &types), want_name);
  EXPECT_EQ(types, (std::vector<int>{V_ASN1_UTF8STRING, V_ASN1_UTF8STRING}));
  EXPECT_EQ(name_der(X509_get_issuer_name(x.get())), name_der(X509_get_subject_name(x.get())));

  EXPECT_NEAR(seconds_from_now(X509_get0_notBefore(x.get())), -3600, 5);
  EXPECT_EQ(seconds_between(X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 3600 + 34'300'800);

  const EVP_PKEY* pub = X509_get0_pubkey(x.get());
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");

  const std::string ski = sha256(spki(pub)).substr(0, 20);
  const std::map<std::string, Ext> got = extensions(x.get());
  ASSERT_EQ(got.size(), 3u) << "no authorityKeyIdentifier, extendedKeyUsage or subjectAltName";
  struct Want {
    const char* name;
    bool critical;
    std::string value_hex;
  };
  for (const Want& w : {Want{"basicConstraints", true, "30060101ff020100"}, Want{"keyUsage", true, "03020106"},
                        Want{"subjectKeyIdentifier", false, "0414" + hex(ski)}}) {
    ASSERT_TRUE(got.count(w.name)) << w.name;
    EXPECT_EQ(got.at(w.name).critical, w.critical) << w.name;
    EXPECT_EQ(got.at(w.name).value_hex, w.value_hex) << w.name;
  }
}

TEST(CaFiles, LoadRoadReusesFilesUnchanged) {
  TempDir tmp;
  auto first = must_load(tmp.path());
  ASSERT_TRUE(first);
  const FileStamp cert = stamp(tmp / "ca-cert.pem");
  const FileStamp key = stamp(tmp / "ca-key.pem");

  auto second = must_load(tmp.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cert_pem(), first->cert_pem());
  EXPECT_EQ(second->cert_der(), first->cert_der());
  for (const auto& [path, before] : {std::pair{tmp / "ca-cert.pem", cert}, std::pair{tmp / "ca-key.pem", key}}) {
    const FileStamp after = stamp(path);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  }

  auto leaf = mint_leaf_blocking(*second, "example.com");
  ASSERT_TRUE(leaf) << leaf.error().display();
  ASSERT_EQ((*leaf)->chain_der().size(), 2u);
  EXPECT_EQ((*leaf)->chain_der()[1], first->cert_der()) << "the CA DER as in ca-cert.pem";
}

TEST(CaFiles, EitherFileMissingMakesANewPair) {
  for (const char* missing : {"ca-key.pem", "ca-cert.pem"}) {
    TempDir tmp;
    auto old = must_load(tmp.path());
    ASSERT_TRUE(old);
    const std::string old_key = read_file(tmp / "ca-key.pem");
    std::filesystem::remove(tmp / missing);
    auto fresh = must_load(tmp.path());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->cert_der(), old->cert_der()) << missing;
    EXPECT_EQ(read_file(tmp / "ca-cert.pem"), fresh->cert_pem()) << missing;
    EXPECT_NE(read_file(tmp / "ca-key.pem"), old_key) << missing;
    // The new pair loads.
    auto again = must_load(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cert_der(), fresh->cert_der());
  }
}

TEST(CaFiles, PublicKeySectionBeforeCertificateIsSkipped) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  auto x = parse_der(ca->cert_der());
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), X509_get0_pubkey(x.get()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  const std::string text = "comment line\n" + std::string(data, static_cast<std::size_t>(n)) + ca->cert_pem();
  write_file(tmp / "ca-cert.pem", text);

  auto loaded = must_load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cert_pem(), text);
  EXPECT_EQ(loaded->cert_der(), ca->cert_der());
}

// Whatever follows the first certificate is not read: a bundle may carry other material after it.
TEST(CaFiles, SectionsAfterTheCertificateAreNotRead) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  const std::string key = read_file(tmp / "ca-key.pem");
  const std::string encrypted_key =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
      "-----END RSA PRIVATE KEY-----\n";
  for (const std::string& after : {
           encrypted_key,
           std::string("-----BEGIN X509 CRL-----\nAB*D\n"),  // bad base64, no end line
           std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       }) {
    SCOPED_TRACE(after);
    const std::string text = ca->cert_pem() + after;
    write_file(tmp / "ca-cert.pem", text);
    auto loaded = must_load(tmp.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->cert_pem(), text);  // printed by "ca" as it stands
    EXPECT_EQ(loaded->cert_der(), ca->cert_der());
  }
  // The same for the key file: its first section is the key.
  write_file(tmp / "ca-cert.pem", ca->cert_pem());
  write_file(tmp / "ca-key.pem", key + encrypted_key);
  auto loaded = must_load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cert_der(), ca->cert_der());
}

TEST(CaFiles, BadFilesAreRefusedAndNotReplaced) {
  TempDir good_dir;
  TempDir other_dir;
  ASSERT_TRUE(must_load(good_dir.path()));
  ASSERT_TRUE(must_load(other_dir.path()));
  const std::string cert = read_file(good_dir / "ca-cert.pem");
  const std::string key = read_file(good_dir / "ca-key.pem");
  const std::string body = cert.substr(0, cert.find("-----END"));

  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    unsigned cert_mode;
    std::string_view code;
    std::string detail_start;
  };
  const Case cases[] = {
      {"cert group-readable", cert, key, 0644, codes::QB_5009, ""},
      {"empty key", cert, "", 0600, codes::QB_5008, "parse ca key: "},
      {"key not PKCS#8", cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600, codes::QB_5008,
       "parse ca key: "},
      {"empty cert", "", key, 0600, codes::QB_5008, "no certificate in ca-cert.pem"},
      {"only other sections", "-----BEGIN X-----\nAAAA\n-----END X-----\n", key, 0600, codes::QB_5008,
       "no certificate in ca-cert.pem"},
      {"cert without end line", body, key, 0600, codes::QB_5008, "parse ca cert: "},
      {"malformed section before the cert", "-----BEGIN X-----\nAB*D\n-----END X-----\n" + cert, key, 0600,
       codes::QB_5008, "parse ca cert: "},
      {"cert bad base64", "-----BEGIN CERTIFICATE-----\nAB*D\n-----END CERTIFICATE-----\n", key, 0600, codes::QB_5008,
       "parse ca cert: "},
      {"cert not DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key, 0600, codes::QB_5008,
       "parse ca cert: "},
      {"cert not UTF-8", cert + "\xff", key, 0600, codes::QB_5008, "ca cert not UTF-8: "},
      {"key not UTF-8", cert, key + "\xc3", 0600, codes::QB_5008, "ca key not UTF-8: "},
      {"cert of another key", read_file(other_dir / "ca-cert.pem"), key, 0600, codes::QB_5008, ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_file(tmp / "ca-cert.pem", c.cert, c.cert_mode);
    write_file(tmp / "ca-key.pem", c.key);
    auto r = load_or_create_ca(tmp.path());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().display();
    EXPECT_TRUE(r.error().detail.starts_with(c.detail_start)) << c.what << ": " << r.error().display();
    EXPECT_EQ(read_file(tmp / "ca-cert.pem"), c.cert) << c.what;
    EXPECT_EQ(read_file(tmp / "ca-key.pem"), c.key) << c.what;
  }
}

// The PEM reader's refusals carry the step of the file being read, in full.
TEST(CaFiles, MalformedPemTextsNameTheFileStep) {
  TempDir good;
  ASSERT_TRUE(must_load(good.path()));
  const std::string cert = read_file(good / "ca-cert.pem");
  const std::string key = read_file(good / "ca-key.pem");
  const std::string no_end = "-----BEGIN X-----\nAAAA\n";
  const std::string wrong_end = "-----BEGIN X-----\nAAAA\n-----END Y-----\n";
  const std::string bad_b64 = "-----BEGIN X-----\nAB*D\n-----END X-----\n";
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::string detail;
  };
  const Case cases[] = {
      {"key without end line", cert, no_end, "parse ca key: section end \"-----END X-----\" missing"},
      {"key with another end", cert, wrong_end, "parse ca key: line 3: section end \"-----END X-----\" expected"},
      {"cert without end line", no_end, key, "parse ca cert: section end \"-----END X-----\" missing"},
      {"cert with another end", wrong_end + cert, key,
       "parse ca cert: line 3: section end \"-----END X-----\" expected"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_file(tmp / "ca-cert.pem", c.cert);
    write_file(tmp / "ca-key.pem", c.key);
    auto r = load_or_create_ca(tmp.path());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, codes::QB_5008) << c.what;
    EXPECT_EQ(r.error().detail, c.detail) << c.what;
  }
  // A base64 refusal names the section and the decoder's text after the step.
  TempDir tmp;
  write_file(tmp / "ca-cert.pem", bad_b64 + cert);
  write_file(tmp / "ca-key.pem", key);
  auto r = load_or_create_ca(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("parse ca cert: base64 decode error in the \"X\" section: "))
      << r.error().detail;
}

TEST(CaFiles, RefusalTextsNameTheFix) {
  TempDir tmp;
  TempDir other;
  ASSERT_TRUE(must_load(tmp.path()));
  ASSERT_TRUE(must_load(other.path()));
  ::chmod((tmp / "ca-cert.pem").c_str(), 0644);
  auto r = load_or_create_ca(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("(mode 644)"), std::string::npos) << r.error().detail;

  write_file(tmp / "ca-cert.pem", read_file(other / "ca-cert.pem"));
  r = load_or_create_ca(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("does not belong to the key"), std::string::npos) << r.error().detail;
  EXPECT_NE(r.error().detail.find("delete both files"), std::string::npos) << r.error().detail;
}

TEST(CaFiles, SymbolicLinksAreRefused) {
  for (const char* name : {"ca-cert.pem", "ca-key.pem"}) {
    // A dangling link counts as missing; the create road refuses to write through it.
    TempDir tmp;
    ASSERT_TRUE(must_load(tmp.path()));
    std::filesystem::remove(tmp / name);
    std::filesystem::create_symlink(tmp / "elsewhere", tmp / name);
    auto r = load_or_create_ca(tmp.path());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, codes::QB_5007) << r.error().display();
    EXPECT_TRUE(r.error().detail.starts_with("open " + (tmp / name).string() + ": ")) << r.error().display();
    EXPECT_TRUE(std::filesystem::is_symlink(tmp / name));
    EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 2) << "no temporary file left";

    // A link to a good file is refused on the load road.
    TempDir tmp2;
    ASSERT_TRUE(must_load(tmp2.path()));
    std::filesystem::rename(tmp2 / name, tmp2 / "real");
    std::filesystem::create_symlink(tmp2 / "real", tmp2 / name);
    r = load_or_create_ca(tmp2.path());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, codes::QB_5008) << r.error().display();
    EXPECT_TRUE(r.error().detail.starts_with("open ")) << r.error().display();
  }
}

// A CA made elsewhere: another subject, no subjectKeyIdentifier, already expired.
void write_foreign_expired_ca(const std::filesystem::path& dir) {
  UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  UniquePtr<X509> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  UniquePtr<X509_NAME> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Old CA"), -1, -1,
                             0);
  X509_set_subject_name(x.get(), name.get());
  X509_set_issuer_name(x.get(), name.get());
  ASN1_TIME_set(X509_getm_notBefore(x.get()), std::time(nullptr) - 10 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), std::time(nullptr) - 86400);
  X509_set_pubkey(x.get(), key.get());
  ASSERT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);

  UniquePtr<BIO> cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x.get());
  UniquePtr<BIO> kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(cb.get(), &data);
  write_file(dir / "ca-cert.pem", std::string(data, static_cast<std::size_t>(n)));
  n = BIO_get_mem_data(kb.get(), &data);
  write_file(dir / "ca-key.pem", std::string(data, static_cast<std::size_t>(n)));
}

TEST(CaFiles, ExpiredForeignCaIsUsedWithAWarning) {
  TempDir tmp;
  write_foreign_expired_ca(tmp.path());
  StderrCapture capture;
  auto r = load_or_create_ca(tmp.path());
  capture.restore();
  const std::string err = capture.text();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(err.starts_with("WARNING: ")) << err;
  EXPECT_NE(err.find("expired"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  auto leaf = mint_leaf_blocking(**r, "example.com");
  ASSERT_TRUE(leaf) << leaf.error().display();
  auto x = parse_der((*leaf)->chain_der()[0]);
  auto ca = parse_der((*r)->cert_der());
  // The issuer stays the fixed name; the key identifier is computed from the CA's public key.
  const std::vector<std::pair<std::string, std::string>> want = {{"O", "Quorbelt Proxy CA"},
                                                                 {"CN", "Quorbelt Proxy MITM CA"}};
  EXPECT_EQ(name_entries(X509_get_issuer_name(x.get()), nullptr), want);
  EXPECT_EQ(extensions(x.get()).at("authorityKeyIdentifier").value_hex,
            "30168014" + hex(sha256(spki(X509_get0_pubkey(ca.get()))).substr(0, 20)));
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(ca.get())), 1);
}

// Verifies the leaf chain against the CA alone, strictly, for the host or IP literal.
int verify_leaf(const CertifiedKey& leaf, const std::string& ca_der, const std::string& host) {
  auto ca = parse_der(ca_der);
  UniquePtr<X509_STORE> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.leaf(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(CaLeaf, LeafCarriesExactlyTheFieldsAndVerifies) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  auto ca_x = parse_der(ca->cert_der());
  const std::string ca_ski = sha256(spki(X509_get0_pubkey(ca_x.get()))).substr(0, 20);
  struct Case {
    std::string host;
    std::string san_hex;
  };
  const Case cases[] = {
      {"example.com", "300d820b" + hex("example.com")},
      {"Sub.Example.COM", "3011820f" + hex("Sub.Example.COM")},
      {"192.0.2.7", "30068704c0000207"},
      {"::1", "3012871000000000000000000000000000000001"},
      {"2001:db8::a",
       "3012871020010db8"
       "0000000000000000000000"
       "0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = mint_leaf_blocking(*ca, c.host);
    ASSERT_TRUE(r) << r.error().display();
    const CertifiedKey& leaf = **r;
    ASSERT_EQ(leaf.chain_der().size(), 2u);
    EXPECT_EQ(leaf.chain_der()[1], ca->cert_der());
    auto x = parse_der(leaf.chain_der()[0]);
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_cmp(x.get(), leaf.leaf()), 0) << "parsed leaf is the DER sent";
    EXPECT_EQ(X509_cmp(ca_x.get(), leaf.ca()), 0);
    EXPECT_EQ(X509_check_private_key(x.get(), leaf.key()), 1);

    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
    EXPECT_EQ(serial_content_hex(x.get()), expected_serial_hex(x.get()));
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(name_der(X509_get_issuer_name(x.get())), name_der(X509_get_subject_name(ca_x.get())));
    std::vector<int> types;
    EXPECT_EQ(name_entries(X509_get_subject_name(x.get()), &types),
              (std::vector<std::pair<std::string, std::string>>{{"CN", c.host}}));
    EXPECT_EQ(types, std::vector<int>{V_ASN1_UTF8STRING});
    EXPECT_NEAR(seconds_from_now(X509_get0_notBefore(x.get())), -60, 5);
    EXPECT_EQ(seconds_between(X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 86'400 + 60);
    const auto not_after_gap =
        seconds_from_now(X509_get0_notAfter(x.get())) -
        std::chrono::duration_cast<seconds>(leaf.not_after() - std::chrono::system_clock::now()).count();
    EXPECT_NEAR(not_after_gap, 0, 2);

    const std::map<std::string, Ext> got = extensions(x.get());
    ASSERT_EQ(got.size(), 4u) << "no basicConstraints, no subjectKeyIdentifier";
    struct Want {
      const char* name;
      bool critical;
      std::string value_hex;
    };
    for (const Want& w : {Want{"subjectAltName", false, c.san_hex}, Want{"keyUsage", true, "03020780"},
                          Want{"extendedKeyUsage", false, "300a06082b06010505070301"},
                          Want{"authorityKeyIdentifier", false, "30168014" + hex(ca_ski)}}) {
      ASSERT_TRUE(got.count(w.name)) << w.name;
      EXPECT_EQ(got.at(w.name).critical, w.critical) << w.name;
      EXPECT_EQ(got.at(w.name).value_hex, w.value_hex) << w.name;
    }
    EXPECT_EQ(verify_leaf(leaf, ca->cert_der(), c.host), X509_V_OK)
        << X509_verify_cert_error_string(verify_leaf(leaf, ca->cert_der(), c.host));
  }
  auto r = mint_leaf_blocking(*ca, "example.com");
  ASSERT_TRUE(r);
  EXPECT_NE(verify_leaf(**r, ca->cert_der(), "other.example"), X509_V_OK);
}

TEST(CaLeaf, OpensslCommandAcceptsCaAndLeafStrictly) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  auto r = mint_leaf_blocking(*ca, "127.0.0.1");
  ASSERT_TRUE(r);
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), (*r)->leaf());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  write_file(tmp / "leaf.pem", std::string(data, static_cast<std::size_t>(n)));
  const std::filesystem::path openssl = "/usr/bin/openssl";
  if (!std::filesystem::exists(openssl)) GTEST_SKIP() << "no openssl command";
  auto res =
      test::run_process(openssl, {.args = {"verify", "-x509_strict", "-purpose", "sslserver", "-verify_ip", "127.0.0.1",
                                           "-CAfile", (tmp / "ca-cert.pem").string(), (tmp / "leaf.pem").string()}});
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_NE(res.out.find(": OK"), std::string::npos) << res.out << res.err;
}

TEST(CaLeaf, NonAsciiHostIsRefusedAndNotCached) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  auto r = mint_leaf_blocking(*ca,
                              "b\xc3\xbc"
                              "cher.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, codes::QB_5007);
  EXPECT_TRUE(r.error().detail.starts_with("leaf params: ")) << r.error().detail;
  EXPECT_EQ(ca->leaf_cache().size(), 0u);
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  CaClocks clocks() {
    return CaClocks{[this] { return mono; }, [this] { return wall; }};
  }
};

TEST(CaLeafCache, ReuseFollowsAgeAndNotAfter) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  ManualClock clock;
  ca->set_clocks(clock.clocks());

  auto first = mint_leaf_blocking(*ca, "example.com");
  ASSERT_TRUE(first);
  clock.mono += seconds(10);
  clock.wall += seconds(10);
  EXPECT_EQ(mint_leaf_blocking(*ca, "example.com")->get(), first->get()) << "a hit within the age";
  clock.mono += seconds(82'799 - 10);
  EXPECT_EQ(mint_leaf_blocking(*ca, "example.com")->get(), first->get()) << "82,799 s is still young";
  clock.mono += seconds(1);
  auto second = mint_leaf_blocking(*ca, "example.com");
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get()) << "82,800 s is too old";
  EXPECT_EQ(ca->leaf_cache().size(), 1u);

  // The monotonic clock stood still (a sleeping machine) while the wall clock passed notAfter.
  clock.wall = (*second)->not_after();
  auto third = mint_leaf_blocking(*ca, "example.com");
  ASSERT_TRUE(third);
  EXPECT_NE(third->get(), second->get());
  EXPECT_EQ(mint_leaf_blocking(*ca, "example.com")->get(), third->get());

  // Letter case makes another host.
  auto upper = mint_leaf_blocking(*ca, "EXAMPLE.com");
  ASSERT_TRUE(upper);
  EXPECT_NE(upper->get(), third->get());
  EXPECT_EQ(ca->leaf_cache().size(), 2u);
}

SharedCertifiedKey dummy_leaf() {
  return std::make_shared<const CertifiedKey>("leaf", "ca", nullptr, nullptr, nullptr,
                                              std::chrono::system_clock::time_point::max());
}

TEST(CaLeafCache, EvictsInOrderOfFirstInsertion) {
  LeafCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  for (int i = 0; i < 1000; ++i) cache.insert(fmt::format("h{}", i), dummy_leaf(), t0);
  EXPECT_EQ(cache.size(), 1000u);

  // Replacing h0 (expired, minted again) keeps its place at the front of the queue.
  const auto later = t0 + hours(24);
  EXPECT_EQ(cache.find("h0", later, wall), nullptr);
  auto fresh = dummy_leaf();
  cache.insert("h0", fresh, later);
  EXPECT_EQ(cache.find("h0", later, wall), fresh);
  EXPECT_EQ(cache.size(), 1000u);

  cache.insert("h1000", dummy_leaf(), later);
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_FALSE(cache.contains("h0")) << "the first host inserted goes first";
  EXPECT_TRUE(cache.contains("h1"));
  cache.insert("h1001", dummy_leaf(), later);
  EXPECT_FALSE(cache.contains("h1"));
  EXPECT_TRUE(cache.contains("h1000"));
  EXPECT_TRUE(cache.contains("h1001"));
  EXPECT_EQ(cache.size(), 1000u);

  // An evicted leaf lives on while someone holds it.
  EXPECT_EQ(fresh->chain_der()[0], "leaf");
}

TEST(CaLeafCache, ConcurrentMintsOfOneHostAreSafe) {
  TempDir tmp;
  auto ca = must_load(tmp.path());
  ASSERT_TRUE(ca);
  constexpr int kThreads = 16;
  std::vector<SharedCertifiedKey> got(kThreads * 4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto r = mint_leaf_blocking(*ca, i % 2 == 0 ? "same.example" : fmt::format("host{}.example", t));
        if (!r) {
          ++failures;
          continue;
        }
        got[t * 4 + i] = *r;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ca->leaf_cache().size(), 1u + kThreads);
  auto cached = mint_leaf_blocking(*ca, "same.example");
  ASSERT_TRUE(cached);
  for (const auto& k : got) {
    ASSERT_TRUE(k);
    EXPECT_EQ(verify_leaf(*k, ca->cert_der(),
                          std::string(name_entries(X509_get_subject_name(k->leaf()), nullptr).at(0).second)),
              X509_V_OK);
  }
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& k) { return k == *cached; }));
}

}  // namespace
}  // namespace qb
