#pragma once
// Certificates for TLS tests, made with the openssl tool in a directory of
// the test's own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testfiles {

// A certificate for `host` (common name and DNS name) signed by `authority`,
// written as NAME.key and NAME.pem.
struct TestCertificate {
    std::string name;
    std::string authority;
    std::string host;
};

// Makes each of `authorities` (NAME.key, a self-signed NAME.pem with the
// common name NAME) and then `leaves` in `dir`; false when openssl fails.
inline bool MakeTestCertificates(const std::filesystem::path& dir, const std::vector<std::string>& authorities,
                                 const std::vector<TestCertificate>& leaves) {
    std::string script = "set -e; cd '" + dir.string() +
                         "'\n"
                         "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1; }\n"
                         "ca() { key $1.key; openssl req -x509 -new -key $1.key -out $1.pem -days 2 "
                         "-subj \"/CN=$1\"; }\n"
                         "leaf() { key $1.key; openssl req -new -key $1.key -out $1.csr -subj \"/CN=$3\";"
                         " printf 'subjectAltName=DNS:%s\\n' $3 > $1.ext;"
                         " openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial"
                         " -out $1.pem -days 2 -extfile $1.ext; }\n";
    for (const std::string& authority : authorities) script += "ca " + authority + "\n";
    for (const TestCertificate& leaf : leaves)
        script += "leaf " + leaf.name + " " + leaf.authority + " " + leaf.host + "\n";
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace testfiles
