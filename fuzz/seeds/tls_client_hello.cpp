// Writes the seeds of the tls_server target into the directory given: a ClientHello as an
// ordinary TLS 1.3 client sends it, recorded from OpenSSL, once all through the socket and once
// with its first 128 bytes read before the stream began. Made at build time, never committed.
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/openssl_ptr.h"

namespace {

bool write_seed(const std::filesystem::path& p, unsigned char control, const std::string& hello) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(control));
  out.write(hello.data(), static_cast<std::streamsize>(hello.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  qb::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) return 1;
  qb::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) return 1;
  SSL_set_bio(ssl.get(), in, out);  // both owned by the SSL object now
  SSL_set_tlsext_host_name(ssl.get(), "api.example.test");
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl.get(), alpn, sizeof alpn);
  SSL_set_connect_state(ssl.get());
  if (SSL_do_handshake(ssl.get()) == 1) return 1;  // it must stop, waiting for the server
  char* p = nullptr;
  const long n = BIO_get_mem_data(out, &p);
  if (n <= 0) return 1;
  const std::string hello(p, static_cast<std::size_t>(n));
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  return write_seed(dir / "client_hello", 0x00, hello) && write_seed(dir / "client_hello_prefixed", 0x88, hello) ? 0
                                                                                                                 : 1;
}
