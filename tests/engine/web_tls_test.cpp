// HTTPS as strict as ever: TLS 1.2 and 1.3 only, with the certificates and keys operators use.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "web_clients.h"

namespace {

bool openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProcessResult made = run_process(argv);
  EXPECT_TRUE(made.exited && made.status == 0) << arguments[0] << ": " << made.err;
  return made.exited && made.status == 0;
}

// A root (the only one the client trusts), an intermediate, and the server's certificates
// signed by one of them.
class CertificateAuthority {
public:
  CertificateAuthority() {
    write_file(dir_.file("ca.ext"),
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    write_file(dir_.file("leaf.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", file("root.key"), "-out", root(), "-days", "2", "-subj", "/CN=Test Root",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             file("intermediate.key")});
    sign(file("intermediate.key"), "/CN=Test Intermediate", root(), file("root.key"),
         file("ca.ext"), file("intermediate.pem"));
  }
  std::string root() const { return dir_.file("root.pem"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // The server's certificate file for key: its own certificate, then the intermediate's when
  // by_intermediate.
  std::string server_certificate(const std::string& key, const std::string& name,
                                 bool by_intermediate) {
    const std::string cert = file(name + ".pem");
    if (by_intermediate) {
      sign(key, "/CN=localhost", file("intermediate.pem"), file("intermediate.key"),
           file("leaf.ext"), cert);
      write_file(cert, read_file(cert) + read_file(file("intermediate.pem")));
    } else {
      sign(key, "/CN=localhost", root(), file("root.key"), file("leaf.ext"), cert);
    }
    return cert;
  }

private:
  void sign(const std::string& key, const std::string& subject, const std::string& ca,
            const std::string& ca_key, const std::string& extensions, const std::string& out) {
    const std::string request = out + ".csr";
    openssl({"req", "-new", "-key", key, "-subj", subject, "-out", request});
    openssl({"x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "2", "-extfile", extensions, "-out", out});
  }
  TempDir dir_{"palvex-ca"};
};

// Whether a TLS handshake of exactly this version succeeds; the client allows every cipher,
// so only the server's choice counts.
bool handshake_succeeds(int port, int version) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_cipher_list(context, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(port));
  bool done = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    done = SSL_connect(ssl) == 1 && SSL_version(ssl) == version;
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(context);
  return done;
}

class WebTls : public WebLocal {};

}  // namespace

TEST_F(WebTls, certificates_with_chains_and_rsa_or_ec_keys_in_either_format_are_served) {
  CertificateAuthority authority;
  struct Case {
    const char* what;
    std::vector<std::string> make_key;  // openssl arguments; KEY stands for the key file
    bool by_intermediate;
  };
  const Case cases[] = {
      {"rsa_pkcs1", {"genrsa", "-traditional", "-out", "KEY", "2048"}, true},
      {"rsa_pkcs8",
       {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "KEY"},
       true},
      {"ec_sec1", {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "KEY"}, true},
      {"ec_pkcs8",
       {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", "KEY"},
       true},
      {"ec_by_the_root",
       {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "KEY"},
       false},
  };
  const std::pair<const char*, const char*> headers[] = {
      {"rsa_pkcs1", "-----BEGIN RSA PRIVATE KEY-----"},
      {"rsa_pkcs8", "-----BEGIN PRIVATE KEY-----"},
      {"ec_sec1", "-----BEGIN EC PRIVATE KEY-----"},
      {"ec_pkcs8", "-----BEGIN PRIVATE KEY-----"}};
  for (const Case& c : cases) {
    const std::string key = authority.file(std::string(c.what) + ".key");
    std::vector<std::string> make = c.make_key;
    std::replace(make.begin(), make.end(), std::string("KEY"), key);
    ASSERT_TRUE(openssl(make)) << c.what;
    for (const auto& [name, header] : headers)
      if (std::string(name) == c.what) {
        ASSERT_EQ(read_file(key).rfind(header, 0), 0u) << c.what << " is not " << header;
      }
    const std::string cert = authority.server_certificate(key, c.what, c.by_intermediate);
    const LoginEnv env = operator_with_certificate(cert, key);
    const int https_port = free_tcp_port();
    Web web(palvex_Webserver(0, https_port, process->get()));
    ASSERT_EQ(web.status(), 2) << c.what;
    // The client trusts the root alone: the chain must come from the server.
    httplib::SSLClient client("127.0.0.1", https_port);
    client.set_ca_cert_path(authority.root().c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(std::chrono::seconds(5));
    const httplib::Result page = client.Get("/");
    ASSERT_TRUE(page) << c.what << ": " << httplib::to_string(page.error()) << " "
                      << client.get_openssl_verify_result();
    EXPECT_EQ(page->status, 200) << c.what;
    EXPECT_EQ(web.stop(1000), 0);
  }
}

TEST_F(WebTls, only_tls_1_2_and_1_3_are_spoken) {
  Certificate certificate;
  const LoginEnv env = operator_with_certificate(certificate);
  const int https_port = free_tcp_port();
  Web web(palvex_Webserver(0, https_port, process->get()));
  ASSERT_EQ(web.status(), 2);
  const struct {
    const char* name;
    int version;
    bool accepted;
  } cases[] = {{"TLS 1.0", TLS1_VERSION, false},
               {"TLS 1.1", TLS1_1_VERSION, false},
               {"TLS 1.2", TLS1_2_VERSION, true},
               {"TLS 1.3", TLS1_3_VERSION, true}};
  for (const auto& c : cases)
    EXPECT_EQ(handshake_succeeds(https_port, c.version), c.accepted) << c.name;
}
