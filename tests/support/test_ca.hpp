#pragma once
// A throw-away certificate authority for TLS tests: a root and server certificates it signs.
#include <string>
#include <vector>

namespace quorvel::test {

/// A server certificate with its private key, both PEM.
struct ServerIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

/// An EC P-256 root certificate authority made in memory.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  /// The root certificate, PEM: what a client must trust.
  const std::string& root_pem() const noexcept { return root_pem_; }

  /// A server certificate for the given DNS names and IP addresses, signed by this root.
  ServerIdentity issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string root_pem_;
};

}  // namespace quorvel::test
